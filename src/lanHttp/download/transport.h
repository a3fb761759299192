// The two seams of a download routine: the HTTP exchanges with the serving peer and the local
// disk. The engine reaches the world only through these, so tests can inject short bodies,
// error statuses, failed writes and missing files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace lanHttp::download {

using HeaderMap = std::map<std::string, std::string>;

// The reply to a header request.
struct HeadReply {
  bool replied = false;  // false: no reply at all (no connection, time limit); see error
  long status = 0;
  std::string lastModified;   // "Last-Modified", "" when absent
  std::string contentLength;  // "Content-Length", "" when absent
  std::string error;          // transport error text when !replied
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
  std::string error;
};

// HTTP to a serving peer. Each call is one exchange, bounded as a whole by `timeoutSeconds`
// (from sending the request to the end of the reply body). Safe to call from several threads.
class DownloadClient {
 public:
  virtual ~DownloadClient() = default;
  virtual HeadReply Head(const std::string& url, const HeaderMap& headers,
                         uint32_t timeoutSeconds) = 0;
  virtual DataOutcome Post(const std::string& url, const HeaderMap& headers,
                           const std::string& body, uint32_t timeoutSeconds,
                           DataReceiver& receiver) = 0;
};

// A local file being written by one routine; closed on destruction.
class LocalFile {
 public:
  virtual ~LocalFile() = default;
  // Writes all bytes at `offset`.
  virtual common::Error WriteAt(const char* data, size_t size, int64_t offset) = 0;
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
  virtual common::Error Remove(const std::string& path) = 0;
  // Opens for reading and writing, creating the file when missing, never truncating it.
  virtual common::Result<std::unique_ptr<LocalFile>> Open(const std::string& path) = 0;
  // Sets the modification time to the instant that `modTimeText` names and the access time
  // to now.
  virtual common::Error SetTimes(const std::string& path, const std::string& modTimeText) = 0;
};

// The real disk.
class DiskFiles : public LocalFiles {
 public:
  std::optional<LocalFileInfo> Stat(const std::string& path) override;
  common::Error Remove(const std::string& path) override;
  common::Result<std::unique_ptr<LocalFile>> Open(const std::string& path) override;
  common::Error SetTimes(const std::string& path, const std::string& modTimeText) override;
};

// The real network, on libcurl: no proxy, no redirects, a fresh connection per exchange.
class CurlDownloadClient : public DownloadClient {
 public:
  CurlDownloadClient();
  HeadReply Head(const std::string& url, const HeaderMap& headers,
                 uint32_t timeoutSeconds) override;
  DataOutcome Post(const std::string& url, const HeaderMap& headers, const std::string& body,
                   uint32_t timeoutSeconds, DataReceiver& receiver) override;
};

}  // namespace lanHttp::download
