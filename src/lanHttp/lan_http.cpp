#include "lanHttp/lan_http.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "lanHttp/signing.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "protocol/protocol.h"

namespace lanHttp {

namespace {

// Answers a preflight (any path, no signature needed); false when the request is not one.
bool AnswerPreflight(const Handle& handle, const http::Request& request, http::Response& response) {
  Preflight preflight = cors(request.method, request.headers, handle.Caller(request));
  if (!preflight.answered) return false;
  for (const auto& [name, value] : preflight.headers) response.AddHeader(name, value);
  response.status = preflight.status;
  return true;
}

// A link cannot carry headers, so the file link the phone page hands to the browser's
// downloader (a GET of the file route) is signed in its query, under the header names. Every
// other request is signed in its headers only.
AuthHeaders AuthOf(const http::Request& request) {
  if (request.method != "GET" || request.path != protocol::kPathRequestFile)
    return ReadAuthHeaders(request.headers);
  auto param = [&request](std::string_view name) {
    return request.Param(name).value_or(std::string());
  };
  return AuthHeaders{param(protocol::kHeaderSign), param(protocol::kHeaderClientTime),
                     param(protocol::kHeaderClient)};
}

bool Admitted(const http::Request& request, std::string_view signKey) {
  return headAuth(AuthOf(request), platform::UnixNow(), signKey).admitted();
}

void NotFound(const http::Request&, http::Response& response) {
  response.status = 404;
  response.SetContent(std::string(kNotFoundBody), "text/plain; charset=utf-8");
}

}  // namespace

LanHttp::LanHttp(LanHttpOptions options, common::ProcessState& state,
                 const http::EmbeddedFiles& phonePage)
    : options_(std::move(options)),
      disk_(options_.disk ? *options_.disk : platform::SystemShareDisk()),
      state_(state),
      phonePage_(phonePage),
      handle_(options_.RunPath, state),
      intake_(std::make_shared<UploadIntake>(disk_, options_.RunPath + "/share/")) {}

LanHttp::~LanHttp() {
  StopHttp();
}

std::unique_ptr<http::Server> LanHttp::MakeServer(int port, std::string name, std::size_t workers,
                                                  std::size_t maxConnections) const {
  http::ServerOptions server;
  server.bindAddress = options_.bindAddress;
  server.port = static_cast<uint16_t>(port);
  server.name = std::move(name);
  server.workers = workers;
  server.maxConnections = maxConnections;
  server.headerTimeout = options_.headerTimeout;
  server.idleTimeout = options_.idleTimeout;
  server.progressTimeout = options_.progressTimeout;
  server.logRequests = options_.logRequests;
  return std::make_unique<http::Server>(std::move(server));
}

// Order of a request: preflight, admission, then the route (or the not-found reply). Both
// run before a byte of body is read, so an unsigned client cannot make the server take in a
// body, and a refused request's body is never read (the connection then closes).
void LanHttp::InstallApiRoutes(http::Server& server) {
  const std::string signKey = options_.signKey;
  const Handle* handle = &handle_;
  server.SetFilter([signKey, handle](const http::Request& request, http::Response& response) {
    if (AnswerPreflight(*handle, request, response)) return true;
    if (Admitted(request, signKey)) return false;
    response.status = kRejectStatus;
    return true;
  });
  // A page sending to this host reads a busy or too-large refusal like any other reply.
  server.SetRefusalHeaders([handle](const http::Request& request, http::Response& response) {
    handle->AddCors(request, response);
  });

  // The routes, in table order.
  server.Route("POST", std::string(protocol::kPathHost),
               [handle](const http::Request& request, http::Response& response) {
                 handle->GetHostShareList(request, response);
               });
  server.StreamRoute("POST", std::string(protocol::kPathSync),
                     [handle](const http::Request& request, http::Response& response) {
                       return handle->BeginSync(request, response);
                     },
                     {.maxBody = kSyncBodyLimit});
  if (options_.store) {
    InstallFileRoutes(server);
    InstallUploadRoute(server);
  }
  server.SetFallback(NotFound);
}

void LanHttp::InstallPageRoutes(http::Server& server) const {
  const Handle* handle = &handle_;
  server.SetFilter([handle](const http::Request& request, http::Response& response) {
    return AnswerPreflight(*handle, request, response);
  });
  if (phonePage_.size() == 0) std::printf("phone page files are missing\n");
  // Lookups go to the embedded table only, so no request path reaches the file system.
  const http::EmbeddedFiles* files = &phonePage_;
  auto serve = [files](const http::Request& request, http::Response& response) {
    std::string_view path = request.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    const http::EmbeddedFile* file = files->Find(path);
    if (!file) return NotFound(request, response);
    response.status = 200;
    response.SetContent(std::string(file->bytes.data(), file->bytes.size()),
                        std::string(file->contentType));
  };
  server.Route("GET", "/", serve, {.prefix = true});
  server.Route("HEAD", "/", serve, {.prefix = true});
  server.SetFallback(NotFound);
}

int LanHttp::Start(http::Server& server) {
  if (auto error = server.Start()) {
    platform::LogError(error.text());
    return 0;
  }
  return server.port();
}

void LanHttp::Server() {
  if (started_.exchange(true)) return;
  api_ = MakeServer(options_.apiPort, "peer API server", options_.workers, kApiMaxConnections);
  InstallApiRoutes(*api_);
  apiPort_ = Start(*api_);

  // The page's files are small and served from memory: a few workers keep up.
  page_ =
      MakeServer(options_.pagePort, "phone page server", 4, http::ServerOptions().maxConnections);
  InstallPageRoutes(*page_);
  pagePort_ = Start(*page_);

  state_.HttpReady = true;
}

base::Error LanHttp::StopHttp() {
  if (!started_.load() || stopping_.exchange(true)) return {};
  // Both close their listeners and connections at once.
  if (api_) api_->Stop();
  if (page_) page_->Stop();
  return {};
}

}  // namespace lanHttp
