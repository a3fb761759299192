// The peer HTTP service: the API server that peers and phones call (port 35286) and the
// server of the phone page (port 35287).
//
// Life cycle: start-up builds one LanHttp and calls Server() once; the close hook calls
// StopHttp() once. Neither server is restarted. Both run on the program's HTTP server core
// (src/http): headers are read on one I/O thread under deadlines and limits, every request
// then runs on a worker of a bounded pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/server.h"

#include "base/result.h"
#include "common/limits.h"
#include "common/process_state.h"
#include "http/embedded_files.h"
#include "lanHttp/handle.h"
#include "lanHttp/upload_intake.h"
#include "platform/share_disk.h"
#include "protocol/protocol.h"
#include "sqlite/store.h"

namespace lanHttp {

struct LanHttpOptions {
  std::string RunPath;  // the program's folder
  std::string signKey;  // the 17-character signing key; never logged
  // Every interface by default; tests bind "127.0.0.1".
  std::string bindAddress = "0.0.0.0";
  int apiPort = protocol::kApiPort;    // 0: an ephemeral port (see LanHttp::apiPort())
  int pagePort = protocol::kPagePort;  // 0: an ephemeral port
  // Workers of the API server. Long transfers each hold one while they run; idle and slow
  // clients hold none.
  std::size_t workers = 32;
  // Deadlines of both servers: the whole request header, a kept-alive connection without a
  // new request, and a body or reply that stops moving (a transfer that keeps moving is never
  // cut off).
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds idleTimeout{5000};
  std::chrono::milliseconds progressTimeout{30000};
  bool logRequests = true;  // one line per request on standard output
  // The own shares (file serving removes a share whose file is gone) and the upload history.
  // Null: the file and upload routes answer as unknown paths. Must outlive the service.
  sqlite::Store* store = nullptr;
  // The disk the file routes and uploads use; null: this computer's. Tests inject
  // faults here. Must outlive the service.
  platform::ShareDisk* disk = nullptr;
};

// Largest "/share/sync" body: a host record with its shares. A larger one is refused (413)
// before a byte of it is read.
inline constexpr std::size_t kSyncBodyLimit = common::kMaxSyncBodyBytes;
// Largest "/share/requestFile" body ({"shareId": n}).
inline constexpr std::size_t kFileRequestBodyLimit = 64 * 1024;
// Connections the peer API holds at once (the phone page keeps the server's default). A host
// serves its files to a few thousand slow readers and a few hundred fast downloads together;
// each costs two descriptors (socket and file) and a few KiB, never a thread.
inline constexpr std::size_t kApiMaxConnections = 4096;

class LanHttp {
 public:
  // `state` and `phonePage` must outlive the service.
  LanHttp(LanHttpOptions options, common::ProcessState& state,
          const http::EmbeddedFiles& phonePage);
  ~LanHttp();  // stops the servers if StopHttp was not called
  LanHttp(const LanHttp&) = delete;
  LanHttp& operator=(const LanHttp&) = delete;

  // Builds both servers, binds their ports, starts each listener on a thread of its own and
  // sets HttpReady. Returns at once. A port that cannot be bound leaves that server absent
  // (logged; the other server still runs); HttpReady is set either way. Call once.
  void Server();

  // Closes both listeners and every open connection at once; running handlers see
  // Stopping() and their sockets fail, so the call returns as soon as they have unwound
  // (an upload's temporary file goes with it). The result is the phone-page server's error.
  base::Error StopHttp();

  // The bound ports; 0 for a server that is absent (or before Server()).
  int apiPort() const { return apiPort_; }
  int pagePort() const { return pagePort_; }

  // The share folder's intake of "/upload". Other routes that store files in the share folder
  // (the desktop bridge's upload of dropped files) take it too, so every file in flight holds
  // its room against the same reserve.
  std::shared_ptr<const UploadIntake> intake() const { return intake_; }

  // True from StopHttp on; long-running handlers (file streaming) poll it to end early.
  bool Stopping() const { return stopping_.load(); }

 private:
  std::unique_ptr<http::Server> MakeServer(int port, std::string name, std::size_t workers,
                                           std::size_t maxConnections) const;
  void InstallApiRoutes(http::Server& server);
  // HEAD and POST "/share/requestFile" (file_serving.cpp).
  void InstallFileRoutes(http::Server& server);
  // POST "/upload" (upload.cpp).
  void InstallUploadRoute(http::Server& server);
  void InstallPageRoutes(http::Server& server) const;
  // Starts one server; returns the bound port, or 0 when it could not be bound (logged).
  static int Start(http::Server& server);

  // Constant after construction.
  const LanHttpOptions options_;
  platform::ShareDisk& disk_;  // options_.disk, or this computer's
  common::ProcessState& state_;
  const http::EmbeddedFiles& phonePage_;
  Handle handle_;
  const std::shared_ptr<const UploadIntake> intake_;

  // Written by Server() before the servers start; read-only while they run.
  std::unique_ptr<http::Server> api_;
  std::unique_ptr<http::Server> page_;
  std::atomic<int> apiPort_{0};
  std::atomic<int> pagePort_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace lanHttp
