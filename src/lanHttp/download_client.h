// The download routines' network: the DownloadClient seam on the program's HTTP client.
#pragma once

#include <string>

#include "http/client.h"
#include "lanHttp/download/transport.h"

namespace lanHttp {

// No proxy, no redirects, a fresh connection per exchange. The exchanges run on an I/O thread
// of this client's own; a data reply's body is handed to the routine that called Post in
// pieces of up to kPieceBytes, through a queue of at most kMaxQueuedBytes: while the routine
// is behind (a slow disk), the connection is not read and the sender waits on TCP's window.
// Every wait of the calling routine asks its receiver (or KeepWaiting) at least once a second.
class HttpDownloadClient : public download::DownloadClient {
 public:
  // Each piece goes to the file as it is, so large pieces mean few writes, progress updates
  // and stop checks per GiB.
  static constexpr size_t kPieceBytes = 512 * 1024;
  // Per exchange, what a routine that falls behind leaves queued: with the piece being
  // filled and the one being written, at most 2 MiB per running download.
  static constexpr size_t kMaxQueuedBytes = 2 * kPieceBytes;

  HttpDownloadClient() = default;
  // Ends the exchanges still in flight; the routines that wait on them see them end.
  ~HttpDownloadClient() override;

  download::HeadReply Head(const std::string& url, const download::HeaderMap& headers,
                           uint32_t timeoutSeconds,
                           const download::KeepWaiting& keepWaiting) override;
  download::DataOutcome Post(const std::string& url, const download::HeaderMap& headers,
                             const std::string& body, uint32_t timeoutSeconds,
                             download::DataReceiver& receiver) override;

 private:
  http::Client client_;
};

}  // namespace lanHttp
