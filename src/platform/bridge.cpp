#include "platform/bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/crypto.h>

#include "platform/folder_listing.h"
#include "platform/log.h"
#include "platform/random.h"

namespace platform {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kTokenHeader = "X-Velmo-Token";
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr std::size_t kTokenBytes = 16;  // 128 bits
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// Tokens are compared without an early exit so their content cannot be learned by timing.
bool SameToken(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

void ReplyJson(httplib::Response& response, const nlohmann::ordered_json& body, int status = 200) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                       kJsonType);
}

void ReplyError(httplib::Response& response, int status, const std::string& text) {
  ReplyJson(response, {{"error", text}}, status);
}

// Parses a request body; a body that is not JSON of the wanted shape is the caller's bug.
bool ParseBody(const httplib::Request& request, nlohmann::ordered_json& body, bool wantArray) {
  body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return false;
  return wantArray ? body.is_array() : body.is_object();
}

}  // namespace

Bridge::Bridge(const EmbeddedFiles& pageFiles, BridgeOptions options)
    : pageFiles_(pageFiles),
      options_(std::move(options)),
      dialogs_(*this, options_.dialogTimeout) {}

Bridge::~Bridge() {
  Stop();
}

void Bridge::RegisterCommand(std::string name, Command command) {
  std::unique_lock lock(commandsMutex_);
  commands_.insert_or_assign(std::move(name), std::move(command));
}

common::Error Bridge::Start() {
  {
    std::lock_guard lock(clientsMutex_);
    if (server_ || stopped_) return common::Error("bridge already started");
  }
  auto token = RandomHex(kTokenBytes);
  if (!token.ok()) return token.error();
  token_ = std::move(token).value();

  server_ = std::make_unique<httplib::Server>();
  const std::size_t workers = options_.workers;
  // httplib owns and deletes the queue it gets from this factory.
  server_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server_->set_read_timeout(10, 0);
  server_->set_write_timeout(10, 0);
  server_->set_keep_alive_timeout(3);
  server_->set_payload_max_length(kMaxBodyBytes);
  // httplib's default sets SO_REUSEPORT, which lets a second program bind the same port and
  // silently take a share of the page's connections. Reusing a TIME_WAIT address is enough.
  server_->set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  InstallRoutes();

  int port = options_.port == 0
                 ? server_->bind_to_any_port(kLoopback)
                 : (server_->bind_to_port(kLoopback, options_.port) ? options_.port : -1);
  if (port <= 0) {
    std::string text =
        "cannot listen on " + std::string(kLoopback) + ":" + std::to_string(options_.port);
    server_.reset();
    return common::Error(text);
  }
  port_ = static_cast<uint16_t>(port);
  url_ = "http://" + std::string(kLoopback) + ":" + std::to_string(port_) + "/?token=" + token_;

  listener_ = std::thread([this] {
    server_->listen_after_bind();
    listenerDone_ = true;
  });
  // httplib's stop() does nothing until the accept loop runs, so Stop right after Start would
  // otherwise leave the listener running for ever.
  while (!server_->is_running() && !listenerDone_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  WriteUrlFile();
  if (options_.printUrl) {
    std::printf("%s\n", url_.c_str());
    std::fflush(stdout);
  }
  return {};
}

void Bridge::Stop() {
  std::vector<std::shared_ptr<EventStreamQueue>> clients;
  {
    std::lock_guard lock(clientsMutex_);
    if (stopped_) return;
    stopped_ = true;
    clients.swap(clients_);
  }
  for (auto& client : clients) client->Close();
  dialogs_.CancelAll();
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
  if (!urlFile_.empty()) ::unlink(urlFile_.c_str());
}

void Bridge::Emit(std::string_view name, const nlohmann::ordered_json& payload) {
  std::vector<std::shared_ptr<EventStreamQueue>> clients;
  {
    std::lock_guard lock(clientsMutex_);
    clients = clients_;
  }
  if (clients.empty()) return;
  const std::string frame = FormatEvent(name, payload);
  for (auto& client : clients) {
    if (client->Push(frame) == EventStreamQueue::PushResult::kOverflow) {
      ForgetClient(client);
      LogError("页面事件积压，断开事件流:" + std::to_string(options_.maxQueuedEvents));
    }
  }
}

void Bridge::ForgetClient(const std::shared_ptr<EventStreamQueue>& client) {
  std::lock_guard lock(clientsMutex_);
  std::erase(clients_, client);
}

bool Bridge::Admit(const httplib::Request& request, httplib::Response& response) const {
  // Only the loopback names are accepted, so a page on another site that rebinds its own
  // host name to 127.0.0.1 is still refused.
  const std::string host = request.get_header_value("Host");
  const std::string port = ":" + std::to_string(port_);
  if (host != kLoopback + port && host != "localhost" + port) {
    ReplyError(response, 403, "forbidden host");
    return false;
  }
  if (request.path.rfind("/bridge/", 0) != 0) return true;  // page files are public
  std::string given = request.get_header_value(kTokenHeader);
  // An EventSource cannot send headers, so the event stream alone takes the token in the URL.
  if (given.empty() && request.method == "GET" && request.path == "/bridge/events") {
    given = request.get_param_value("token");
  }
  if (!SameToken(given, token_)) {
    ReplyError(response, 401, "unauthorized");
    return false;
  }
  return true;
}

void Bridge::InstallRoutes() {
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return Admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                        : httplib::Server::HandlerResponse::Handled;
      });
  server_->set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
    // The URL carries the token: never let a link leak it through Referer.
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("X-Content-Type-Options", "nosniff");
  });
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        ReplyError(response, 500, "internal error");
      });

  server_->Post(R"(/bridge/call/([^/]+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                  HandleCall(request, response);
                });
  server_->Get("/bridge/events", [this](const httplib::Request&, httplib::Response& response) {
    HandleEvents(response);
  });
  server_->Post(R"(/bridge/dialog/([^/]+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                  HandleDialog(request, response);
                });
  server_->Post("/bridge/fs/list",
                [this](const httplib::Request& request, httplib::Response& response) {
                  HandleList(request, response);
                });
  server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    ServeFile(request, response);
  });
}

void Bridge::ServeFile(const httplib::Request& request, httplib::Response& response) const {
  if (request.path.rfind("/bridge/", 0) == 0) {
    ReplyError(response, 404, "not found");
    return;
  }
  // Files are looked up by name in the embedded table; nothing here reaches the file system.
  std::string path = request.path.substr(1);
  if (path.empty() || path.back() == '/') path += "index.html";
  const EmbeddedFile* file = pageFiles_.Find(path);
  if (file == nullptr) {
    response.status = 404;
    response.set_content("not found", "text/plain; charset=utf-8");
    return;
  }
  response.set_header("Cache-Control", "no-cache");
  response.set_content(file->bytes.data(), file->bytes.size(), std::string(file->contentType));
}

void Bridge::HandleCall(const httplib::Request& request, httplib::Response& response) const {
  nlohmann::ordered_json args;
  if (!ParseBody(request, args, true)) {
    ReplyError(response, 400, "the body must be a JSON array of arguments");
    return;
  }
  const std::string name = request.matches[1];
  Command command;
  {
    std::shared_lock lock(commandsMutex_);
    auto found = commands_.find(name);
    if (found != commands_.end()) command = found->second;
  }
  if (!command) {
    ReplyJson(response, {{"error", "unknown command: " + name}});
    return;
  }
  common::Result<nlohmann::ordered_json> result = nlohmann::ordered_json();
  try {
    result = command(args);
  } catch (const nlohmann::ordered_json::exception& error) {
    // A command reading an argument of the wrong type: the page sent a bad call.
    result = common::Error(std::string("invalid arguments: ") + error.what());
  }
  if (result.ok()) {
    ReplyJson(response, {{"result", result.value()}});
  } else {
    ReplyJson(response, {{"error", result.error().text()}});
  }
}

void Bridge::HandleEvents(httplib::Response& response) {
  auto client = std::make_shared<EventStreamQueue>(options_.maxQueuedEvents);
  {
    std::lock_guard lock(clientsMutex_);
    if (stopped_) {
      ReplyError(response, 503, "stopping");
      return;
    }
    // The first frame reaches the page at once, so it (or a test) knows that every event
    // emitted from now on will arrive. "retry" sets the reconnect delay of EventSource.
    client->Push("retry: 2000\n: connected\n\n");
    clients_.push_back(client);
  }
  // Dialogs opened before this page connected would otherwise wait unseen until they time
  // out. One emitted while we connected can arrive twice; the page ignores a known id.
  for (const auto& request : dialogs_.Pending()) client->Push(FormatEvent("velmo:dialog", request));

  response.set_header("Cache-Control", "no-store");
  const auto keepAlive = options_.keepAliveInterval;
  response.set_chunked_content_provider(
      "text/event-stream",
      [client, keepAlive](std::size_t, httplib::DataSink& sink) {
        auto frames = client->Take(keepAlive);
        if (!frames) {
          sink.done();
          return true;
        }
        if (frames->empty()) *frames = ": keep-alive\n\n";
        return sink.write(frames->data(), frames->size());
      },
      [this, client](bool) {
        client->Close();
        ForgetClient(client);
      });
}

void Bridge::HandleDialog(const httplib::Request& request, httplib::Response& response) {
  nlohmann::ordered_json answer;
  if (!ParseBody(request, answer, false)) {
    ReplyError(response, 400, "the body must be a JSON object");
    return;
  }
  switch (dialogs_.Answer(request.matches[1].str(), answer)) {
    case PageDialogs::AnswerStatus::kAccepted:
      ReplyJson(response, {{"result", true}});
      return;
    case PageDialogs::AnswerStatus::kUnknownId:
      ReplyError(response, 404, "no such dialog");
      return;
    case PageDialogs::AnswerStatus::kInvalid:
      ReplyError(response, 400, R"(expected {"paths": [absolute paths...]} or {"cancel": true})");
      return;
  }
}

void Bridge::HandleList(const httplib::Request& request, httplib::Response& response) const {
  nlohmann::ordered_json body;
  if (!ParseBody(request, body, false) || (body.contains("path") && !body["path"].is_string())) {
    ReplyError(response, 400, R"(expected {"path": "<folder>"})");
    return;
  }
  auto listing = ListFolder(body.value("path", std::string()));
  if (listing.ok()) {
    ReplyJson(response, listing.value());
  } else {
    ReplyJson(response, {{"error", listing.error().text()}});
  }
}

void Bridge::WriteUrlFile() {
  if (options_.dataDir.empty()) return;
  const std::string target = (std::filesystem::path(options_.dataDir) / "ui.url").string();
  const std::string temporary = target + ".tmp" + std::to_string(::getpid());
  // Created owner-only from the first byte, then renamed over ui.url: no moment exists in
  // which the token is readable by others or a reader sees half a URL.
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogError("写入界面地址文件失败:" + std::string(std::strerror(errno)));
    return;
  }
  const std::string text = url_ + "\n";
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) {
    urlFile_ = target;
    return;
  }
  LogError("写入界面地址文件失败:" + std::string(std::strerror(errno)));
  ::unlink(temporary.c_str());
}

}  // namespace platform
