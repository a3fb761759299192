/*
 * Writes one key=value line per call (time, level, msg) to a file. When a line would push the file
 * past maxBytes, the file is renamed with its rotation time in UTC and a fresh one is opened.
 * Writers hold fileMutex_. Rotated files are queued under jobMutex_ for one worker thread, which
 * gzips each through a .gz.part file and then prunes rotations beyond maxBackups or older than
 * maxAge. The first job, queued at construction, finishes compressions an earlier run left undone.
 * Close lets the worker drain the queue and end; later rotations are then handled on the writing
 * thread.
 */
#include "platform/rotating_log.h"
#include "base/mutex.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "platform/file_calls.h"
#include "platform/local_file.h"

namespace platform {
namespace {

using std::chrono::system_clock;
namespace fs = std::filesystem;

constexpr std::string_view kCompressedSuffix = ".gz";
constexpr std::string_view kPartialSuffix = ".gz.part";
constexpr size_t kStampLength = 23;  // YYYY-MM-DDTHH-MM-SS.mmm

// Values made only of these characters are written unquoted by FormatLogValue; any other character
// forces quotes.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void AppendHexEscape(std::string& out, const char* prefix, unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  out += buffer;
}

// Length of the valid UTF-8 sequence starting at text[i] and its code point, or 0 when the
// bytes there are not one (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& codePoint) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  char32_t minimum = 0;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above only
  // values past U+10FFFF, so they fail at once. Continuation bytes used as leads also land in the
  // else branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  // This catches the overlong forms the lead check lets through: E0 80 80 decodes to 0, which is
  // below the 0x800 minimum.
  if (codePoint < minimum || codePoint > 0x10FFFF) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  return length;
}

int LocalUtcOffset(std::chrono::sys_seconds time) {
  return LocalZoneAt(time.time_since_epoch().count()).offsetSeconds;
}

std::pair<std::string_view, std::string_view> SplitExtension(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension. Only the last dot counts, so
  // "a.tar.log" splits into "a.tar" and ".log".
  if (dot == std::string_view::npos || dot == 0) return {fileName, {}};
  return {fileName.substr(0, dot), fileName.substr(dot)};
}

// Reads "YYYY-MM-DDTHH-MM-SS.mmm" back into the instant RotatedLogName wrote.
std::optional<system_clock::time_point> ParseStamp(std::string_view stamp) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  // A seconds value of 60 (a leap second) is accepted; date.ok() rejects impossible days such as a
  // 30th of February.
  if (stamp.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kShape[i] == 'd' ? !digit : stamp[i] != kShape[i]) return std::nullopt;
  }
  const auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (stamp[i] - '0');
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year{number(0, 4)},
                                         std::chrono::month(number(5, 2)),
                                         std::chrono::day(number(8, 2))};
  if (!date.ok() || number(11, 2) > 23 || number(14, 2) > 59 || number(17, 2) > 60)
    return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{number(11, 2)} +
         std::chrono::minutes{number(14, 2)} + std::chrono::seconds{number(17, 2)} +
         std::chrono::milliseconds{number(20, 3)};
}

bool PathTaken(const std::string& path) {
  return file_calls::EntryExists(path);
}

bool WriteAll(int fd, std::string_view data, const std::string& path) {
  return !file_calls::WriteAll(fd, data.data(), data.size(), path);
}

// Lines that cannot reach the file go to standard error rather than vanish.
void WriteFallback(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// gzips `plainPath` to `plainPath.gz` via a ".gz.part" file and removes the plain file. On any
// failure the plain file stays, so no line is lost.
void Compress(const std::string& plainPath) {
  auto source = file_calls::OpenToRead(plainPath, file_calls::Links::kFollow);
  if (!source.ok()) return;  // already compressed or pruned
  const std::string gzPath = plainPath + std::string(kCompressedSuffix);
  const std::string partPath = plainPath + std::string(kPartialSuffix);
  auto target = file_calls::OpenToWrite(partPath, file_calls::Creation::kReplaceOwner);
  if (!target.ok()) return;
  // The descriptor is duplicated so that gzdopen can own a copy while UniqueFd closes its own. If
  // gzdopen fails, notTaken closes the copy as it leaves scope.
  const int handedOver = file_calls::Duplicate(target.value().get());
  target.value().Reset();
  gzFile gz = nullptr;
  if (handedOver >= 0) {
    gz = gzdopen(handedOver, "wb");  // owns `handedOver` from here on
    if (gz == nullptr) {
      UniqueFd notTaken(handedOver);
    }
  }
  if (gz == nullptr) {
    file_calls::RemoveQuietly(partPath);
    return;
  }
  bool ok = true;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const auto n =
        file_calls::ReadFull(source.value().get(), buffer.data(), buffer.size(), plainPath);
    if (!n.ok()) {
      ok = false;
      break;
    }
    if (n.value() == 0) break;
    if (gzwrite(gz, buffer.data(), static_cast<unsigned>(n.value())) !=
        static_cast<int>(n.value())) {
      ok = false;
      break;
    }
    // A short read means the end of the file, which saves a final call that would read 0. A file
    // whose size is an exact multiple of 64 KiB ends on the zero read instead.
    if (n.value() < buffer.size()) break;  // the end of the file
  }
  // gzclose is called first, so the stream is finished and its descriptor closed even after a
  // failed read or write.
  ok = gzclose(gz) == Z_OK && ok;
  source.value().Reset();
  // Rename returns an error on failure. The plain file is removed only after its compressed copy
  // has its final name.
  if (!ok || file_calls::Rename(partPath, gzPath)) {
    file_calls::RemoveQuietly(partPath);
    return;
  }
  file_calls::RemoveQuietly(plainPath);
}

}  // namespace

std::string FormatLogValue(std::string_view value) {
  if (!value.empty() &&
      std::all_of(value.begin(), value.end(), [](char c) { return IsBareChar(c); }))
    return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHexEscape(out, "\\x", c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    const size_t length = DecodeUtf8(value, i, codePoint);
    // An invalid byte is escaped on its own and the scan goes on at the next byte, so a lone 0xFF
    // becomes \xff.
    if (length == 0) {
      AppendHexEscape(out, "\\x", c, 2);
      ++i;
    } else if (codePoint <= 0x9F) {  // C1 control characters
      AppendHexEscape(out, "\\u", static_cast<unsigned>(codePoint), 4);
      i += length;
    } else {
      out.append(value.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

std::string FormatLogLine(std::chrono::sys_seconds time, int utcOffsetSeconds,
                          std::string_view level, std::string_view message) {
  using namespace std::chrono;
  const sys_seconds local = time + seconds{utcOffsetSeconds};
  const sys_days day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss clock{local - day};
  // The sign is printed separately: -5400 s gives 90 minutes, written as "-01:30".
  const int offsetMinutes = std::abs(utcOffsetSeconds) / 60;
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), utcOffsetSeconds < 0 ? '-' : '+',
                offsetMinutes / 60, offsetMinutes % 60);
  // The stamp holds ':', which is not a bare character, so the time value is always quoted.
  std::string line = "time=" + FormatLogValue(stamp);
  line += " level=" + FormatLogValue(level);
  line += " msg=" + FormatLogValue(message);
  return line;
}

std::string RotatedLogName(std::string_view fileName, system_clock::time_point rotatedAt) {
  using namespace std::chrono;
  // Millisecond precision gives distinct names to rotations within one second; RotateLocked adds a
  // further millisecond while a name is still taken.
  const auto utc = floor<milliseconds>(rotatedAt);
  const sys_days day = floor<days>(utc);
  const year_month_day date{day};
  const hh_mm_ss clock{utc - day};
  char stamp[40];
  std::snprintf(
      stamp, sizeof stamp, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  // "app.log" becomes "app-" + stamp + ".log", the shape Process scans for by prefix, kStampLength
  // and suffix.
  const auto [stem, extension] = SplitExtension(fileName);
  std::string name(stem);
  name += '-';
  name += stamp;
  name += extension;
  return name;
}

base::Result<std::unique_ptr<RotatingLog>> RotatingLog::Open(Options options) {
  while (options.folder.size() > 1 && options.folder.back() == '/') options.folder.pop_back();
  if (options.folder.empty() || options.fileName.empty())
    return base::Error("log: folder and file name must not be empty");
  if (auto error = file_calls::MakeFolders(options.folder))
    return base::Error(error.kind(), "log: cannot create " + options.folder + ": " + error.text());
  std::string path = options.folder + "/" + options.fileName;
  auto file = file_calls::OpenToWrite(path, file_calls::Creation::kAppendOwner);
  if (!file.ok()) return base::Error(file.error().kind(), "log: " + file.error().text());
  auto size = file_calls::SizeOf(file.value().get(), path);
  if (!size.ok()) return base::Error(size.error().kind(), "log: " + size.error().text());
  // The existing file's size counts toward maxBytes, so a reopened log rotates at the same point
  // it otherwise would.
  return std::unique_ptr<RotatingLog>(new RotatingLog(std::move(options), std::move(path),
                                                      std::move(file.value()),
                                                      static_cast<uint64_t>(size.value())));
}

RotatingLog::RotatingLog(Options options, std::string path, UniqueFd file, uint64_t size)
    : options_(std::move(options)), path_(std::move(path)), file_(std::move(file)), size_(size) {
  // The first job finishes compressions that an earlier run left undone, then prunes.
  jobs_.emplace_back();
  worker_ = std::thread([this] { WorkerLoop(); });
}

RotatingLog::~RotatingLog() {
  Close();
}

system_clock::time_point RotatingLog::Now() const {
  return options_.now ? options_.now() : system_clock::now();
}

void RotatingLog::Write(std::string_view level, std::string_view message) {
  // The time is cut to whole seconds, and the UTC offset is taken for that same instant, so each
  // line carries the offset in force when it was written.
  const auto now = std::chrono::floor<std::chrono::seconds>(Now());
  std::string line = FormatLogLine(now, LocalUtcOffset(now), level, message);
  line += '\n';

  base::MutexLock lock(fileMutex_);
  // The size_ > 0 test lets a line bigger than maxBytes go into an empty file instead of rotating
  // on every write. With maxBytes 100 and size_ 90, a 20-byte line rotates first, since 110 > 100.
  if (size_ > 0 && size_ + line.size() > options_.maxBytes) RotateLocked();
  // When the file cannot be reopened or written, the line goes to standard error and size_ stays
  // as it was.
  if (!EnsureOpenLocked() || !WriteAll(file_.get(), line, path_)) {
    WriteFallback(line);
    return;
  }
  size_ += line.size();
}

bool RotatingLog::EnsureOpenLocked() {
  if (file_.valid()) return true;
  // The folder may have been removed since Open; whether this step worked is judged by the open
  // that follows.
  file_calls::MakeFolders(options_.folder);
  auto file = file_calls::OpenToWrite(path_, file_calls::Creation::kAppendOwner);
  if (!file.ok()) return false;
  auto size = file_calls::SizeOf(file.value().get(), path_);
  if (!size.ok()) return false;
  file_ = std::move(file.value());
  size_ = static_cast<uint64_t>(size.value());
  return true;
}

void RotatingLog::RotateLocked() {
  // Two rotations within one millisecond (or under a stopped test clock) must not overwrite
  // each other, so a taken name moves the stamp on by a millisecond.
  auto stamp = std::chrono::floor<std::chrono::milliseconds>(Now());
  std::string rotated;
  for (;;) {
    // All three forms are checked, since the worker may already have compressed a file of that
    // name or be compressing one.
    rotated = options_.folder + "/" + RotatedLogName(options_.fileName, stamp);
    if (!PathTaken(rotated) && !PathTaken(rotated + std::string(kCompressedSuffix)) &&
        !PathTaken(rotated + std::string(kPartialSuffix)))
      break;
    stamp += std::chrono::milliseconds{1};
  }
  // On failure the current file simply keeps growing; the next write tries again.
  if (file_calls::Rename(path_, rotated)) return;
  // The old descriptor still points at the renamed file; closing it and reopening path_ starts a
  // new, empty file.
  file_.Reset();
  size_ = 0;
  EnsureOpenLocked();
  // Compression and pruning go to the worker, so writers wait only for the rename. After Close,
  // Submit runs them on this thread, still under fileMutex_.
  Submit(std::move(rotated));
}

void RotatingLog::Submit(std::string rotatedPath) {
  {
    base::MutexLock lock(jobMutex_);
    if (!stopped_) {
      jobs_.push_back(std::move(rotatedPath));
      jobChanged_.NotifyAll();
      return;
    }
  }
  Process(rotatedPath);
}

void RotatingLog::Process(const std::string& rotatedPath) {
  const auto [stem, extension] = SplitExtension(options_.fileName);
  const std::string prefix = std::string(stem) + "-";
  const std::string plainSuffix(extension);
  const std::string gzSuffix = plainSuffix + std::string(kCompressedSuffix);
  const std::string partSuffix = plainSuffix + std::string(kPartialSuffix);

  // Rotated files in the folder, grouped by their rotation time (plain and/or compressed).
  struct Found {
    // std::greater<> orders the map newest first. Plain and .gz files from one rotation share a
    // key and count as one backup.
    std::map<system_clock::time_point, std::vector<std::string>, std::greater<>> byTime;
    std::vector<std::string> plain, partial;
  };
  const auto scan = [&] {
    Found found;
    std::error_code ec;
    for (fs::directory_iterator it(file_calls::PathOf(options_.folder), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = file_calls::NameOf(it->path());
      if (name.size() <= prefix.size() + kStampLength || name.compare(0, prefix.size(), prefix))
        continue;
      const std::string_view rest = std::string_view(name).substr(prefix.size() + kStampLength);
      const auto time = ParseStamp(std::string_view(name).substr(prefix.size(), kStampLength));
      if (!time) continue;
      const std::string full = options_.folder + "/" + name;
      if (rest == partSuffix) {
        found.partial.push_back(full);
      } else if (rest == plainSuffix || rest == gzSuffix) {
        found.byTime[*time].push_back(full);
        if (rest == plainSuffix) found.plain.push_back(full);
      }
    }
    return found;
  };

  // An empty path is the recovery job queued by the constructor.
  if (rotatedPath.empty()) {
    // Recovery: a ".gz.part" is an interrupted compression whose plain file still exists.
    const Found found = scan();
    // Leftover part files are removed first; each plain file is then compressed from the start.
    for (const auto& part : found.partial) file_calls::RemoveQuietly(part);
    for (const auto& plain : found.plain) Compress(plain);
  } else {
    Compress(rotatedPath);
  }

  const auto oldest = Now() - options_.maxAge;
  int kept = 0;
  // The folder is scanned again after compression, so the names are current. For example, with
  // maxBackups 2 and three recent rotations, the two newest are kept and every file of the oldest
  // is removed. A rotation older than maxAge is removed whatever the count.
  for (const auto& [time, files] : scan().byTime) {
    if (kept < options_.maxBackups && time >= oldest) {
      ++kept;
      continue;
    }
    for (const auto& file : files) file_calls::RemoveQuietly(file);
  }
}

void RotatingLog::WorkerLoop() {
  base::MutexLock lock(jobMutex_);
  for (;;) {
    while (!stopping_ && jobs_.empty()) jobChanged_.Wait(jobMutex_);
    if (jobs_.empty()) {
      stopped_ = true;
      jobChanged_.NotifyAll();
      return;
    }
    std::string job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    // The mutex is released while a job runs so that Submit can queue more. busy_ lets WaitIdle
    // tell a running job apart from an empty queue.
    lock.Unlock();
    Process(job);
    lock.Lock();
    busy_ = false;
    jobChanged_.NotifyAll();
  }
}

void RotatingLog::WaitIdle() {
  // Returns once the queue is empty and no job is running, or once the worker has ended.
  base::MutexLock lock(jobMutex_);
  while (!stopped_ && !(jobs_.empty() && !busy_)) jobChanged_.Wait(jobMutex_);
}

void RotatingLog::Close() {
  {
    base::MutexLock lock(jobMutex_);
    // Setting stopping_ under jobMutex_ and notifying makes a waiting worker wake, drain the queue
    // and end.
    stopping_ = true;
    jobChanged_.NotifyAll();
  }
  // Concurrent Close calls: only one may join; the others wait for the worker to have ended.
  std::call_once(joinOnce_, [this] { worker_.join(); });
}

}  // namespace platform
