#include "lanHttp/server.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string_view>
#include <utility>

#include "lanHttp/routes.h"
#include "lanHttp/signing.h"
#include "platform/log.h"

namespace lanHttp {

namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Answers a preflight (any path, no signature needed); false when the request is not one.
bool AnswerPreflight(const httplib::Request& request, httplib::Response& response) {
  Preflight preflight = cors(request.method);
  if (!preflight.answered) return false;
  for (const auto& [name, value] : preflight.headers) response.set_header(name, value);
  response.status = preflight.status;
  return true;
}

bool Admitted(const httplib::Request& request, std::string_view signKey) {
  HeaderList headers(request.headers.begin(), request.headers.end());
  return headAuth(ReadAuthHeaders(headers), NowSeconds(), signKey).admitted();
}

// A refused request's body is never read, so the connection cannot carry another request
// (its next bytes would be that body): the reply tells the client to close it.
void Refuse(httplib::Response& response) {
  response.status = kRejectStatus;
  response.set_header("Connection", "close");
}

void NotFound(const httplib::Request&, httplib::Response& response) {
  response.status = 404;
  response.set_content(std::string(kNotFoundBody), "text/plain; charset=utf-8");
}

// Every method httplib routes gets the not-found reply once the real routes are passed; HEAD
// is routed with GET.
void InstallNotFound(httplib::Server& server) {
  server.Get(".*", NotFound);
  server.Post(".*", NotFound);
  server.Put(".*", NotFound);
  server.Patch(".*", NotFound);
  server.Delete(".*", NotFound);
}

void InstallDefaults(httplib::Server& server, bool logRequests) {
  // Failure recovery: a handler that throws gets a 500 and the server keeps serving.
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr failure) {
        std::string what = "unknown failure";
        try {
          if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        Handle::AbortWithError(response, common::Error(what));
      });
  // The request log: one line per request; the error of an AbortWithError goes with it.
  server.set_logger(
      [logRequests](const httplib::Request& request, const httplib::Response& response) {
        const std::string error = TakeRequestError();
        if (!logRequests) return;
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &local);
        std::printf("[HTTP] %s | %3d | %15s | %-7s \"%s\"%s%s\n", stamp, response.status,
                    ClientAddress(request).c_str(), request.method.c_str(), request.path.c_str(),
                    error.empty() ? "" : " error=", error.c_str());
        std::fflush(stdout);
      });
}

}  // namespace

class Listener : public httplib::Server {
 public:
  // httplib listens with an accept queue of 5. When a join packet makes every peer on the
  // network post its record at once, or a phone opens several connections, the kernel would
  // drop the excess connection attempts and each would wait a second or more to retry.
  // Listening again on the bound socket only enlarges the queue.
  void WidenAcceptQueue() { ::listen(svr_sock_.load(), SOMAXCONN); }
};

LanHttp::LanHttp(LanHttpOptions options, common::ProcessState& state,
                 const platform::EmbeddedFiles& phonePage)
    : options_(std::move(options)),
      state_(state),
      phonePage_(phonePage),
      handle_(options_.RunPath, state) {}

LanHttp::~LanHttp() {
  StopHttp();
}

std::unique_ptr<Listener> LanHttp::MakeServer() const {
  auto server = std::make_unique<Listener>();
  const std::size_t workers = options_.workers;
  // httplib owns and deletes the queue it gets from this factory.
  server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server->set_read_timeout(options_.readTimeout, 0);
  server->set_write_timeout(options_.writeTimeout, 0);
  server->set_keep_alive_timeout(options_.keepAliveTimeout);
  // httplib's default adds SO_REUSEPORT, which would let another program bind the same port
  // and take a share of the connections. Reusing a TIME_WAIT address is all a restart needs.
  server->set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  InstallDefaults(*server, options_.logRequests);
  return server;
}

// Middleware order: request log and failure recovery (InstallDefaults), preflight, admission,
// then the route. Admission runs before a body is read, so an unsigned client cannot make
// the server take in a body; with "Expect: 100-continue" it is refused before sending one.
void LanHttp::InstallApiRoutes(httplib::Server& server) {
  const std::string signKey = options_.signKey;
  server.set_pre_routing_handler(
      [signKey](const httplib::Request& request, httplib::Response& response) {
        ClearRequestError();
        if (AnswerPreflight(request, response)) return HandlerResponse::Handled;
        if (!Admitted(request, signKey)) {
          Refuse(response);
          return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
      });
  server.set_expect_100_continue_handler(
      [signKey](const httplib::Request& request, httplib::Response& response) {
        if (cors(request.method).answered || Admitted(request, signKey)) return 100;
        Refuse(response);
        return kRejectStatus;
      });

  // The routes, in table order, all before the not-found routes.
  const Handle* handle = &handle_;
  server.Post(std::string(RoutePath(kRouteHost)),
              [handle](const httplib::Request& request, httplib::Response& response) {
                handle->GetHostShareList(request, response);
              });
  server.Post(std::string(RoutePath(kRouteSync)),
              [handle](const httplib::Request& request, httplib::Response& response) {
                handle->Sync(request, response);
              });
  if (options_.store) {
    InstallFileRoutes(server);
    InstallUploadRoute(server);
  }
  InstallNotFound(server);
}

void LanHttp::InstallPageRoutes(httplib::Server& server) const {
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    ClearRequestError();
    return AnswerPreflight(request, response) ? HandlerResponse::Handled
                                              : HandlerResponse::Unhandled;
  });
  if (phonePage_.size() == 0) std::printf("phone page files are missing\n");
  // Lookups go to the embedded table only, so no request path reaches the file system.
  const platform::EmbeddedFiles* files = &phonePage_;
  server.Get(".*", [files](const httplib::Request& request, httplib::Response& response) {
    std::string_view path = request.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    const platform::EmbeddedFile* file = files->Find(path);
    if (!file) return NotFound(request, response);
    response.status = 200;
    response.set_content(file->bytes.data(), file->bytes.size(), std::string(file->contentType));
  });
  InstallNotFound(server);
}

int LanHttp::Start(Listener& server, int port, std::thread& listener, std::string_view what) {
  const std::string& address = options_.bindAddress;
  const int bound = port == 0 ? server.bind_to_any_port(address)
                              : (server.bind_to_port(address, port) ? port : -1);
  if (bound <= 0) {
    platform::LogError(std::string(what) + " cannot listen on " + address + ":" +
                       std::to_string(port));
    return 0;
  }
  server.WidenAcceptQueue();
  auto done = std::make_shared<std::atomic<bool>>(false);
  listener = std::thread([&server, done] {
    server.listen_after_bind();
    *done = true;
  });
  // httplib's stop() does nothing until the accept loop runs, so a StopHttp right after
  // Server would otherwise leave the listener running for ever.
  while (!server.is_running() && !*done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void LanHttp::Server() {
  if (started_.exchange(true)) return;
  api_ = MakeServer();
  InstallApiRoutes(*api_);
  apiPort_ = Start(*api_, options_.apiPort, apiListener_, "peer API server");

  page_ = MakeServer();
  InstallPageRoutes(*page_);
  pagePort_ = Start(*page_, options_.pagePort, pageListener_, "phone page server");

  state_.HttpReady = true;
}

common::Error LanHttp::StopHttp() {
  if (!started_.load() || stopping_.exchange(true)) return {};
  // Both listeners close before either wait, so neither port accepts while the other drains.
  if (api_) api_->stop();
  if (page_) page_->stop();
  if (apiListener_.joinable()) apiListener_.join();
  if (pageListener_.joinable()) pageListener_.join();
  return {};
}

}  // namespace lanHttp
