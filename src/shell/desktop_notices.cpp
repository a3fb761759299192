/*
 * Reads page events and turns the ones about received files and ended downloads into desktop
 * notices. DesktopNotices forwards every event to its inner sink, then feeds the relevant ones to
 * a NoticeBatcher under its mutex. NoticeBatcher keeps two kinds of pending news: per-sender
 * arrival batches that wait for quiet, and download endings that are due at once. A thread owned
 * by DesktopNotices sleeps until the next due time or a change, takes the due news under the lock,
 * and then words and shows it outside the lock.
 */
#include "shell/desktop_notices.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/integer.h"
#include "common/records.h"
#include "protocol/protocol.h"

namespace shell {
namespace {

// Caps running_; past this size the smallest id is dropped, and that download's end is then never
// told.
constexpr std::size_t kMaxRunning = 4096;
// Senders whose arrivals are gathered at once; a further sender has the oldest batch told early.
constexpr std::size_t kMaxSenders = 64;

using Json = nlohmann::ordered_json;

// Returns an empty string when the key is missing or its value is not a string.
std::string TextOf(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns 0 when the key is missing, the value is neither an integer nor a string, or the text
// does not parse.
int64_t NumberOf(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // Ids travel as text where JavaScript numbers would lose digits.
  if (it->is_string()) return common::ParseInteger<int64_t>(it->get<std::string>()).value_or(0);
  return 0;
}

// For "a/b/c.jpg" this gives "a/b"; a bare file name gives an empty parent, so no folder action.
std::string FolderOf(const std::string& path) {
  if (path.empty()) return {};
  return std::filesystem::path(path).parent_path().string();
}

// The words of the notices in one language; the reasons are those the page shows beside a
// row that failed.
struct NoticeWords {
  const char* downloadComplete;
  const char* downloadFailed;
  const char* reasonSeparator;  // between a title and its reason
  const char* fileReceived;
  const char* filesReceivedBefore;  // before and after the count of files
  const char* filesReceivedAfter;
  const char* fromBefore;  // before and after the sender
  const char* fromAfter;
  const char* moreBefore;  // before and after the count, after the first title
  const char* moreAfter;
  std::pair<const char*, const char*> reasons[4];
};

constexpr NoticeWords kChinese{
    "下载完成",
    "下载失败",
    "：",
    "收到文件",
    "收到 ",
    " 个文件",
    "来自 ",
    "：",
    " 等 ",
    " 个文件",
    {{"hostGone", "对方主机已离开或无法连接"},
     {"fileChanged", "文件已在对方主机上更改或删除"},
     {"diskFull", "磁盘空间不足"},
     {"noPermission", "没有权限写入保存位置"}},
};

constexpr NoticeWords kEnglish{
    "Download complete",
    "Download failed",
    ": ",
    "File received",
    "",
    " files received",
    "From ",
    ": ",
    " and ",
    " files in all",
    {{"hostGone", "The host left or cannot be reached"},
     {"fileChanged", "The file changed or was removed on the host"},
     {"diskFull", "Not enough disk space"},
     {"noPermission", "No permission to write there"}},
};

// Any language other than "en" gets the Chinese words.
const NoticeWords& WordsOf(std::string_view language) {
  return language == "en" ? kEnglish : kChinese;
}

// An unknown or empty reason code gives an empty text, and Words then shows the title alone.
std::string ReasonText(const NoticeWords& words, const std::string& reason) {
  for (const auto& [code, text] : words.reasons)
    if (reason == code) return text;
  return {};
}

}  // namespace

bool NoticeBatcher::Concerns(std::string_view eventName) {
  return eventName == protocol::kEventUploadReceived || eventName == protocol::kEventDownloadTask;
}

void NoticeBatcher::Take(std::string_view eventName, const Json& payload, int64_t nowMs,
                         const std::string& senderName) {
  // Payloads that are not objects are ignored, so the find calls below never run on arrays or
  // scalars.
  if (!payload.is_object()) return;
  if (eventName == protocol::kEventUploadReceived) return Arrived(payload, nowMs, senderName);
  if (eventName == protocol::kEventDownloadTask) {
    const auto record = payload.find("downLoadHistory");
    if (record != payload.end() && record->is_object()) DownloadChanged(*record);
  }
}

void NoticeBatcher::Arrived(const Json& record, int64_t nowMs, const std::string& name) {
  const std::string from = TextOf(record, "ip");
  auto batch = std::find_if(arriving_.begin(), arriving_.end(),
                            [&](const Arrivals& a) { return a.from == from; });
  // A sender with no open batch gets one. At the sender limit, the oldest batch moves to ready_
  // and is told on the next take, whatever its due time.
  if (batch == arriving_.end()) {
    if (arriving_.size() >= kMaxSenders) {
      ready_.push_back(arriving_.front());
      arriving_.erase(arriving_.begin());
    }
    // The folder and title come from the sender's first file only; later arrivals raise the count
    // and lastMs.
    arriving_.push_back({from, name, FolderOf(TextOf(record, "localPath")), TextOf(record, "title"),
                         0, nowMs, nowMs});
    batch = std::prev(arriving_.end());
  }
  ++batch->count;
  batch->lastMs = nowMs;
}

void NoticeBatcher::DownloadChanged(const Json& record) {
  // Tasks are the engine's per share, and so are their events.
  const auto share = record.find("share");
  if (share == record.end() || !share->is_object()) return;
  const int64_t id = NumberOf(*share, "shareId");
  const int64_t status = NumberOf(record, "status");
  // A queued or running status only records the id and never makes news.
  if (status == common::kStatusQueued || status == common::kStatusDownloading) {
    running_.insert(id);
    if (running_.size() > kMaxRunning) running_.erase(running_.begin());
    return;
  }
  // Only the end of a download this run saw going is news, and only once.
  if (running_.erase(id) == 0) return;
  const std::string title = TextOf(record, "title");
  switch (status) {
    case common::kStatusComplete:
      ready_.push_back(Ended{true, title, "", FolderOf(TextOf(record, "localPath"))});
      return;
    case common::kStatusFailed:
    case common::kStatusExpired:
    case common::kStatusRemoved:
      ready_.push_back(Ended{false, title, TextOf(record, "reason"), ""});
      return;
    default:
      // Stopped by the user, or by the program's close: nothing the user needs to be told.
      return;
  }
}

int64_t NoticeBatcher::DueMs(const Arrivals& batch) const {
  // The earlier of the two limits wins. With first at 0, arrivals every 1000 ms up to 9000,
  // quietMs 1500 and longestHoldMs 10000, the batch is due at min(10500, 10000) = 10000.
  return std::min(batch.lastMs + timing_.quietMs, batch.firstMs + timing_.longestHoldMs);
}

Notice NoticeBatcher::Words(const News& news, std::string_view language) {
  const NoticeWords& words = WordsOf(language);
  if (const Ended* ended = std::get_if<Ended>(&news)) {
    if (ended->complete) return {words.downloadComplete, ended->title, ended->folder};
    const std::string why = ReasonText(words, ended->reason);
    return {words.downloadFailed,
            why.empty() ? ended->title : ended->title + words.reasonSeparator + why, ""};
  }
  const Arrivals& batch = std::get<Arrivals>(news);
  // A known nick is shown with the address in parentheses; otherwise the bare address is shown.
  const std::string who = batch.name.empty() ? batch.from : batch.name + " (" + batch.from + ")";
  const std::string from = words.fromBefore + who + words.fromAfter;
  if (batch.count == 1) return {words.fileReceived, from + batch.firstTitle, batch.folder};
  // In English, 3 files give the summary "3 files received" and the body "From <who>: <first
  // title> and 3 files in all".
  const std::string count = std::to_string(batch.count);
  return {words.filesReceivedBefore + count + words.filesReceivedAfter,
          from + batch.firstTitle + words.moreBefore + count + words.moreAfter, batch.folder};
}

std::vector<NoticeBatcher::News> NoticeBatcher::TakeDueNews(int64_t nowMs) {
  // Ready news comes first, in the order it was queued, followed by every batch whose due time has
  // passed. All of it is removed, so each piece is handed out once.
  std::vector<News> due = std::exchange(ready_, {});
  std::erase_if(arriving_, [&](const Arrivals& batch) {
    if (DueMs(batch) > nowMs) return false;
    due.push_back(batch);
    return true;
  });
  return due;
}

std::vector<Notice> NoticeBatcher::TakeDue(int64_t nowMs, std::string_view language) {
  std::vector<Notice> notices;
  for (const News& news : TakeDueNews(nowMs)) notices.push_back(Words(news, language));
  return notices;
}

std::optional<int64_t> NoticeBatcher::NextDueMs() const {
  std::optional<int64_t> next;
  // Ready news is due at once, so 0 is a time already passed.
  if (!ready_.empty()) next = 0;
  for (const Arrivals& batch : arriving_)
    next = std::min(next.value_or(DueMs(batch)), DueMs(batch));
  return next;
}

DesktopNotices::DesktopNotices(common::EventSink& inner, Show show, NameOf nameOf,
                               NoticeTiming timing, LanguageOf languageOf)
    : inner_(inner),
      show_(std::move(show)),
      nameOf_(std::move(nameOf)),
      languageOf_(std::move(languageOf)),
      batcher_(timing),
      teller_([this] { Run(); }) {}

DesktopNotices::~DesktopNotices() {
  {
    base::MutexLock lock(mutex_);
    // The flag is set under the lock so Run sees it after its wait returns; the join below then
    // waits for any show_ call in progress.
    stopping_ = true;
  }
  changed_.NotifyAll();
  teller_.join();
}

int64_t DesktopNotices::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

void DesktopNotices::Emit(std::string_view name, const Json& payload) {
  // The inner sink gets every event before any notice work, including events that never make a
  // notice.
  inner_.Emit(name, payload);
  if (!NoticeBatcher::Concerns(name)) return;
  std::string sender;
  // nameOf_ runs here, before the lock is taken, so a slow lookup does not block the telling
  // thread.
  if (nameOf_ && name == protocol::kEventUploadReceived && payload.is_object()) {
    const auto ip = payload.find("ip");
    if (ip != payload.end() && ip->is_string()) sender = nameOf_(ip->get<std::string>());
  }
  {
    base::MutexLock lock(mutex_);
    batcher_.Take(name, payload, NowMs(), sender);
  }
  // Wakes Run so it can recompute its deadline, since a new batch may be due sooner than the one
  // it waits for.
  changed_.NotifyAll();
}

void DesktopNotices::Run() {
  for (;;) {
    std::vector<NoticeBatcher::News> due;
    {
      base::MutexLock lock(mutex_);
      for (;;) {
        if (stopping_) return;
        due = batcher_.TakeDueNews(NowMs());
        if (!due.empty()) break;
        const std::optional<int64_t> next = batcher_.NextDueMs();
        if (next) {
          // The deadline is built from the same steady-clock epoch as NowMs, so batcher times
          // convert directly. The loop checks stopping_ and due news again after every wake.
          changed_.WaitUntil(mutex_, Clock::time_point(std::chrono::milliseconds(*next)));
        } else {
          changed_.Wait(mutex_);
        }
      }
    }
    // Put in words once due, so a language switched meanwhile counts (read from the store,
    // hence outside the lock).
    const std::string language = languageOf_ ? languageOf_() : std::string("zh");
    // show_ runs without the lock, so Emit can go on queueing while notices are shown.
    for (const NoticeBatcher::News& news : due) show_(NoticeBatcher::Words(news, language));
  }
}

}  // namespace shell
