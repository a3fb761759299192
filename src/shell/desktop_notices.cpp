#include "shell/desktop_notices.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/integer.h"
#include "common/records.h"
#include "protocol/protocol.h"

namespace shell {
namespace {

constexpr std::size_t kMaxRunning = 4096;
// Senders whose arrivals are gathered at once; a further sender has the oldest batch told early.
constexpr std::size_t kMaxSenders = 64;

using Json = nlohmann::ordered_json;

std::string TextOf(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t NumberOf(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // Ids travel as text where JavaScript numbers would lose digits.
  if (it->is_string()) return common::ParseInteger<int64_t>(it->get<std::string>()).value_or(0);
  return 0;
}

std::string FolderOf(const std::string& path) {
  if (path.empty()) return {};
  return std::filesystem::path(path).parent_path().string();
}

// The words the page shows beside a row that failed, by the record's reason.
std::string ReasonText(const std::string& reason) {
  static const std::pair<const char*, const char*> kTexts[] = {
      {"hostGone", "对方主机已离开或无法连接"},
      {"fileChanged", "文件已在对方主机上更改或删除"},
      {"diskFull", "磁盘空间不足"},
      {"noPermission", "没有权限写入保存位置"},
  };
  for (const auto& [code, text] : kTexts)
    if (reason == code) return text;
  return {};
}

}  // namespace

bool NoticeBatcher::Concerns(std::string_view eventName) {
  return eventName == protocol::kEventUploadReceived || eventName == protocol::kEventDownloadTask;
}

void NoticeBatcher::Take(std::string_view eventName, const Json& payload, int64_t nowMs,
                         const std::string& senderName) {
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
  if (batch == arriving_.end()) {
    if (arriving_.size() >= kMaxSenders) {
      ready_.push_back(Tell(arriving_.front()));
      arriving_.erase(arriving_.begin());
    }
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
      ready_.push_back({"下载完成", title, FolderOf(TextOf(record, "localPath"))});
      return;
    case common::kStatusFailed:
    case common::kStatusExpired:
    case common::kStatusRemoved: {
      const std::string why = ReasonText(TextOf(record, "reason"));
      ready_.push_back({"下载失败", why.empty() ? title : title + "：" + why, ""});
      return;
    }
    default:
      // Stopped by the user, or by the program's close: nothing the user needs to be told.
      return;
  }
}

int64_t NoticeBatcher::DueMs(const Arrivals& batch) const {
  return std::min(batch.lastMs + timing_.quietMs, batch.firstMs + timing_.longestHoldMs);
}

Notice NoticeBatcher::Tell(const Arrivals& batch) {
  const std::string who = batch.name.empty() ? batch.from : batch.name + " (" + batch.from + ")";
  const std::string from = "来自 " + who + "：";
  if (batch.count == 1) return {"收到文件", from + batch.firstTitle, batch.folder};
  const std::string count = std::to_string(batch.count);
  return {"收到 " + count + " 个文件", from + batch.firstTitle + " 等 " + count + " 个文件",
          batch.folder};
}

std::vector<Notice> NoticeBatcher::TakeDue(int64_t nowMs) {
  std::vector<Notice> due = std::exchange(ready_, {});
  std::erase_if(arriving_, [&](const Arrivals& batch) {
    if (DueMs(batch) > nowMs) return false;
    due.push_back(Tell(batch));
    return true;
  });
  return due;
}

std::optional<int64_t> NoticeBatcher::NextDueMs() const {
  std::optional<int64_t> next;
  if (!ready_.empty()) next = 0;
  for (const Arrivals& batch : arriving_)
    next = std::min(next.value_or(DueMs(batch)), DueMs(batch));
  return next;
}

DesktopNotices::DesktopNotices(common::EventSink& inner, Show show, NameOf nameOf,
                               NoticeTiming timing)
    : inner_(inner),
      show_(std::move(show)),
      nameOf_(std::move(nameOf)),
      batcher_(timing),
      teller_([this] { Run(); }) {}

DesktopNotices::~DesktopNotices() {
  {
    base::MutexLock lock(mutex_);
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
  inner_.Emit(name, payload);
  if (!NoticeBatcher::Concerns(name)) return;
  std::string sender;
  if (nameOf_ && name == protocol::kEventUploadReceived && payload.is_object()) {
    const auto ip = payload.find("ip");
    if (ip != payload.end() && ip->is_string()) sender = nameOf_(ip->get<std::string>());
  }
  {
    base::MutexLock lock(mutex_);
    batcher_.Take(name, payload, NowMs(), sender);
  }
  changed_.NotifyAll();
}

void DesktopNotices::Run() {
  for (;;) {
    std::vector<Notice> due;
    {
      base::MutexLock lock(mutex_);
      for (;;) {
        if (stopping_) return;
        due = batcher_.TakeDue(NowMs());
        if (!due.empty()) break;
        const std::optional<int64_t> next = batcher_.NextDueMs();
        if (next) {
          changed_.WaitUntil(mutex_, Clock::time_point(std::chrono::milliseconds(*next)));
        } else {
          changed_.Wait(mutex_);
        }
      }
    }
    for (const Notice& notice : due) show_(notice);
  }
}

}  // namespace shell
