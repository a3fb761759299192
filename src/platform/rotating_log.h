// The process log file: key=value text lines in <folder>/log.log, rotated by size into
// gzip-compressed files named after the UTC rotation time, with old rotated files pruned.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace platform {

// One value of a key=value log line: written bare when it holds only ASCII letters, digits and
// - . _ / @ ^ +; otherwise in double quotes with \" \\ \n \r \t and \xNN escapes for control
// characters and bytes that are not valid UTF-8 (valid UTF-8 text, Chinese included, stays
// readable). An empty value is written as "".
std::string FormatLogValue(std::string_view value);

// One log line without the trailing newline: time=<RFC 3339, seconds, numeric zone offset>
// level=<level> msg=<message>. `utcOffsetSeconds` is the local zone's offset east of UTC at
// `time`; the wall-clock fields are shifted by it.
std::string FormatLogLine(std::chrono::sys_seconds time, int utcOffsetSeconds,
                          std::string_view level, std::string_view message);

// The name a rotated file gets: "log.log" rotated at 2026-12-15 09:48:40.123 UTC becomes
// "log-2026-12-15T09-48-40.123.log" (compressed later to the same name plus ".gz").
std::string RotatedLogName(std::string_view fileName,
                           std::chrono::system_clock::time_point rotatedAt);

// A LogSink that appends to a file and rotates it.
//
// Rotation: when appending a line would make the file larger than `maxBytes`, the file is
// renamed to RotatedLogName(...) and a fresh one is started; a line longer than the limit on its
// own still goes whole into a fresh file. A background thread then gzips the rotated file
// (writing "<name>.gz.part", renaming it to "<name>.gz", then removing the plain file, so a
// crash at any point leaves the lines in one of them; leftovers are finished on the next
// Open) and prunes rotated files beyond the newest `maxBackups` or older than `maxAge`, judged
// by the time in their names.
//
// Threads: Write may be called from any number of threads. Close (or destruction) waits until
// every rotated file has been compressed.
class RotatingLog : public LogSink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::string folder;                // created (with parents) when missing
    std::string fileName = "log.log";  // rotated names insert "-<time>" before the extension
    uint64_t maxBytes = 5 * 1024 * 1024;
    int maxBackups = 7;
    std::chrono::seconds maxAge = std::chrono::hours(24 * 7);
    // Empty: the system clock. Drives line times, rotated names and pruning age; called from
    // writing threads and the background thread alike.
    Clock now;
  };

  // Opens (appending) or creates the log file. Fails when the folder cannot be created or the
  // file cannot be opened; the error text names the path and the system's reason.
  static base::Result<std::unique_ptr<RotatingLog>> Open(Options options);

  ~RotatingLog() override;
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  void Write(std::string_view level, std::string_view message) override;

  // Blocks until every rotated file handed over so far is compressed and pruning has run.
  void WaitIdle();

  // Finishes the background work and stops its thread. Later writes still reach the file; a
  // rotation after Close compresses on the writing thread. Call before the process exits.
  void Close();

  const std::string& path() const { return path_; }

 private:
  RotatingLog(Options options, std::string path, UniqueFd file, uint64_t size);

  std::chrono::system_clock::time_point Now() const;
  void RotateLocked() REQUIRES(fileMutex_);
  bool EnsureOpenLocked() REQUIRES(fileMutex_);
  void Submit(std::string rotatedPath);          // "" only prunes
  void Process(const std::string& rotatedPath);  // compress then prune; no lock needed
  void WorkerLoop();

  // Constant after construction.
  const Options options_;
  const std::string path_;

  // Guards file_ and size_. It is held across the write() of a line and across a rotation: the
  // one place where a lock spans I/O, because that is what keeps lines whole and in order.
  // Lock order: fileMutex_ before jobMutex_, never the reverse.
  base::Mutex fileMutex_;
  UniqueFd file_ GUARDED_BY(fileMutex_);
  uint64_t size_ GUARDED_BY(fileMutex_) = 0;

  // Guards jobs_, busy_, stopping_ and stopped_; never held while compressing or pruning.
  base::Mutex jobMutex_;
  base::CondVar jobChanged_;
  std::deque<std::string> jobs_ GUARDED_BY(jobMutex_);  // rotated files waiting for compression
  bool busy_ GUARDED_BY(jobMutex_) = false;      // the worker is processing a job taken from jobs_
  bool stopping_ GUARDED_BY(jobMutex_) = false;  // Close asked the worker to drain and end
  bool stopped_ GUARDED_BY(jobMutex_) = false;   // the worker has ended; rotations compress inline
  std::once_flag joinOnce_;
  std::thread worker_;
};

}  // namespace platform
