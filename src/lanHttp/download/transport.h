// The two seams of a download routine: the HTTP exchanges with the serving peer and the local
// disk. The engine reaches the world only through these, so tests can inject short bodies,
// error statuses, failed writes and missing files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace lanHttp::download {

using HeaderMap = std::map<std::string, std::string>;

// The reply to a header request.
struct HeadReply {
  bool replied = false;  // false: no reply at all (no connection, time limit); see error
  long status = 0;
  std::string lastModified;   // "Last-Modified", "" when absent
  std::string contentLength;  // "Content-Length", "" when absent
  base::Error error;          // why there was no reply, when !replied (kUnreachable: no answer)
};

// Receives one data reply as it streams in. Called on the thread that called Post.
class DataReceiver {
 public:
  virtual ~DataReceiver() = default;
  // The reply's status line has arrived. Returning false abandons the exchange.
  virtual bool OnReply(long status) = 0;
  // The next piece of the body, in order. Returning false abandons the exchange.
  virtual bool OnData(const char* data, size_t size) = 0;
  // Asked now and then while the exchange waits for data; false abandons it.
  virtual bool KeepWaiting() = 0;
};

// How a data exchange ended.
enum class DataEnd {
  kNoReply,    // the request failed before any reply arrived; `error` says why
  kComplete,   // the whole body has been handed to OnData
  kAbandoned,  // a receiver callback returned false
  kFailed,     // the reply arrived but reading its body failed; `error` says why
};

struct DataOutcome {
  DataEnd end = DataEnd::kNoReply;
  base::Error error;  // kUnreachable when the serving host could not be reached or went silent
};

// Asked now and then (at least once a second) while a header request waits; false abandons it.
using KeepWaiting = std::function<bool()>;

// HTTP to a serving peer. Each call is one exchange, bounded as a whole by `timeoutSeconds`
// (from sending the request to the end of the reply body) and by kStallSeconds without a byte
// from the peer (time in which the receiver itself is behind does not count). Safe to call
// from several threads.
class DownloadClient {
 public:
  // An exchange that receives nothing for this long fails, whatever its whole time limit.
  static constexpr long kStallSeconds = 60;

  virtual ~DownloadClient() = default;
  // An abandoned request comes back as no reply.
  virtual HeadReply Head(const std::string& url, const HeaderMap& headers, uint32_t timeoutSeconds,
                         const KeepWaiting& keepWaiting) = 0;
  virtual DataOutcome Post(const std::string& url, const HeaderMap& headers,
                           const std::string& body, uint32_t timeoutSeconds,
                           DataReceiver& receiver) = 0;
};

// A local file being written by one routine; closed on destruction.
class LocalFile {
 public:
  virtual ~LocalFile() = default;
  // Writes all bytes at `offset`.
  virtual base::Error WriteAt(const char* data, size_t size, int64_t offset) = 0;
};

struct LocalFileInfo {
  int64_t size = 0;
  std::string modTimeText;  // the modification time as text in this computer's zone
};

// The disk as a download routine sees it. Safe to call from several threads.
class LocalFiles {
 public:
  virtual ~LocalFiles() = default;
  // nullopt when there is no file at `path` or it cannot be examined.
  virtual std::optional<LocalFileInfo> Stat(const std::string& path) = 0;
  virtual base::Error Remove(const std::string& path) = 0;
  // Opens for reading and writing, creating the file when missing, never truncating it.
  virtual base::Result<std::unique_ptr<LocalFile>> Open(const std::string& path) = 0;
  // Sets the modification time to the instant that `modTimeText` names and the access time
  // to now.
  virtual base::Error SetTimes(const std::string& path, const std::string& modTimeText) = 0;

  // The resume note kept beside a partial file: which version of the remote file its bytes
  // belong to. It outlives crashes of either side, so a partial file is recognised as such
  // (never taken for complete, never appended to from another version).
  // nullopt: no note for `path`; "" when one exists but cannot be read.
  virtual std::optional<std::string> ReadNote(const std::string& path) = 0;
  virtual base::Error WriteNote(const std::string& path, const std::string& note) = 0;
  // Removing a note that does not exist succeeds.
  virtual base::Error RemoveNote(const std::string& path) = 0;
};

// The real disk.
class DiskFiles : public LocalFiles {
 public:
  std::optional<LocalFileInfo> Stat(const std::string& path) override;
  base::Error Remove(const std::string& path) override;
  base::Result<std::unique_ptr<LocalFile>> Open(const std::string& path) override;
  base::Error SetTimes(const std::string& path, const std::string& modTimeText) override;
  // The note of "dir/name" is the hidden file "dir/.name.velmo-part".
  std::optional<std::string> ReadNote(const std::string& path) override;
  base::Error WriteNote(const std::string& path, const std::string& note) override;
  base::Error RemoveNote(const std::string& path) override;

  static std::string NotePath(const std::string& path);
};

// The real network is lanHttp::HttpDownloadClient (lanHttp/download_client.h).

}  // namespace lanHttp::download
