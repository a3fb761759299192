// The peer HTTP service: the API server that peers and phones call (port 35286) and the
// server of the phone page (port 35287).
//
// Life cycle: start-up builds one LanHttp and calls Server() once; the close hook calls
// StopHttp() once. Neither server is restarted. Both servers run on their own listener
// threads with a pool of worker threads each; every request runs on one worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "common/process_state.h"
#include "common/result.h"
#include "lanHttp/handle.h"
#include "platform/embedded_files.h"
#include "sqlite/store.h"

namespace lanHttp {

inline constexpr int kApiPort = 35286;
inline constexpr int kPagePort = 35287;

struct LanHttpOptions {
  std::string RunPath;  // the program's folder
  std::string signKey;  // the 17-character signing key; never logged
  // Every interface by default; tests bind "127.0.0.1".
  std::string bindAddress = "0.0.0.0";
  int apiPort = kApiPort;    // 0: an ephemeral port (see LanHttp::apiPort())
  int pagePort = kPagePort;  // 0: an ephemeral port
  // Workers per server. Long transfers each hold one, so the pool is large enough that they
  // never starve "/host".
  std::size_t workers = 64;
  // Seconds. httplib applies the read and write limits to each wait for the socket, not to a
  // whole exchange: a client that sends nothing is dropped after readTimeout, while a
  // multi-gigabyte transfer that keeps moving is never cut off (each chunk gets writeTimeout).
  std::time_t readTimeout = 10;
  std::time_t writeTimeout = 10;
  std::time_t keepAliveTimeout = 5;  // an idle kept-alive connection frees its worker after this
  bool logRequests = true;           // one line per request on standard output
  // The own shares (file serving removes a share whose file is gone) and the upload history.
  // Null: the file and upload routes answer as unknown paths. Must outlive the service.
  sqlite::Store* store = nullptr;
};

class Listener;  // an httplib::Server with a full-size accept queue

class LanHttp {
 public:
  // `state` and `phonePage` must outlive the service.
  LanHttp(LanHttpOptions options, common::ProcessState& state,
          const platform::EmbeddedFiles& phonePage);
  ~LanHttp();  // stops the servers if StopHttp was not called
  LanHttp(const LanHttp&) = delete;
  LanHttp& operator=(const LanHttp&) = delete;

  // Builds both servers, binds their ports, starts each listener on a thread of its own and
  // sets HttpReady. Returns at once. A port that cannot be bound leaves that server absent
  // (logged; the other server still runs); HttpReady is set either way. Call once.
  void Server();

  // Closes both listeners at once (new connections are refused from here on), then waits
  // for the listener threads, which finish the requests in flight; the read and write limits
  // bound that wait. The result is the phone-page server's error, if any.
  common::Error StopHttp();

  // The bound ports; 0 for a server that is absent (or before Server()).
  int apiPort() const { return apiPort_; }
  int pagePort() const { return pagePort_; }

  // True from StopHttp on; long-running handlers (file streaming) poll it to end early.
  bool Stopping() const { return stopping_.load(); }

 private:
  std::unique_ptr<Listener> MakeServer() const;
  void InstallApiRoutes(httplib::Server& server);
  // HEAD and POST "/share/requestFile" (file_serving.cpp).
  void InstallFileRoutes(httplib::Server& server);
  // POST "/upload" (upload.cpp).
  void InstallUploadRoute(httplib::Server& server);
  void InstallPageRoutes(httplib::Server& server) const;
  // Binds and starts one server; returns the bound port, or 0 when it could not be bound.
  int Start(Listener& server, int port, std::thread& listener, std::string_view what);

  // Constant after construction.
  const LanHttpOptions options_;
  common::ProcessState& state_;
  const platform::EmbeddedFiles& phonePage_;
  Handle handle_;

  // Written by Server() before the listener threads start; read-only while they run.
  std::unique_ptr<Listener> api_;
  std::unique_ptr<Listener> page_;
  std::thread apiListener_;
  std::thread pageListener_;
  std::atomic<int> apiPort_{0};
  std::atomic<int> pagePort_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace lanHttp
