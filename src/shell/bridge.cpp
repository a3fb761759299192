#include "shell/bridge.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "base/mutex.h"
#include "common/integer.h"
#include "http/server.h"
#include "platform/fs.h"
#include "platform/local_file.h"
#include "platform/log.h"
#include "platform/random.h"
#include "protocol/protocol.h"
#include "shell/folder_listing.h"

namespace shell {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr std::size_t kTokenBytes = 16;  // 128 bits
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// Tokens are compared without an early exit so their content cannot be learned by timing.
bool SameToken(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Page connections all come from 127.0.0.1, so the per-address cap is the total cap.
constexpr std::size_t kMaxConnections = 1024;

void ReplyJson(http::Response& response, const nlohmann::ordered_json& body, int status = 200) {
  response.status = status;
  response.SetHeader("Cache-Control", "no-store");
  response.SetContent(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                      kJsonType);
}

void ReplyError(http::Response& response, int status, const std::string& text) {
  ReplyJson(response, {{"error", text}}, status);
}

// The reply of a command (or listing) that returned an error: its text for the user, its kind
// for code that acts on it and a message code for a page that shows the text in its own words.
nlohmann::ordered_json ErrorReply(const base::Error& error) {
  return {{"error", error.text()},
          {"kind", std::string(base::ErrorKindName(error.kind()))},
          {"code", error.code()}};
}

// Headers of every reply. The URL carries the token: never let a link leak it through Referer.
void AddSafetyHeaders(http::Response& response) {
  response.SetHeader("Referrer-Policy", "no-referrer");
  response.SetHeader("X-Content-Type-Options", "nosniff");
}

// A handler with the bridge's failure reply and headers around it.
http::Handler Guarded(std::function<void(const http::Request&, http::Response&)> handler) {
  return [handler = std::move(handler)](const http::Request& request, http::Response& response) {
    try {
      handler(request, response);
    } catch (const std::exception&) {
      response = http::Response();
      ReplyError(response, 500, "internal error");
    }
    AddSafetyHeaders(response);
  };
}

// Parses a request body; a body that is not JSON of the wanted shape is the caller's bug.
bool ParseBody(const http::Request& request, nlohmann::ordered_json& body, bool wantArray) {
  body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return false;
  return wantArray ? body.is_array() : body.is_object();
}

// Every value of the header fields named `name`, in arrival order.
std::vector<std::string_view> FieldValues(const http::Request& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [field, value] : request.headers)
    if (http::SameName(field, name)) values.push_back(value);
  return values;
}

// Where the body of a dropped file goes: the share folder's intake, then the share command.
// The reply is the command's, {"result": <the share>} or the error envelope; the intake's
// refusals carry the upload's message codes (disk_full, no_upload_file, ...).
class DroppedFileBody final : public http::RequestBodySink {
 public:
  using ShareFile = std::function<base::Result<nlohmann::ordered_json>(const std::string& path)>;

  DroppedFileBody(std::shared_ptr<const lanHttp::UploadIntake> intake,
                  std::unique_ptr<lanHttp::IncomingForm> form, ShareFile share)
      : intake_(std::move(intake)), form_(std::move(form)), share_(std::move(share)) {}

  base::Error Write(std::string_view piece) override { return form_->Write(piece); }

  void Finish(const http::Request&, http::Response& response, http::BodyEnd end) override {
    const bool bodyComplete = end == http::BodyEnd::kComplete && form_->complete();
    try {
      auto placed = intake_->Place(*form_, bodyComplete);
      if (!placed.ok()) {
        ReplyJson(response, ErrorReply(placed.error()));
      } else {
        // A file dropped before is its own share again: the share command keeps one share per
        // path.
        const auto shared = share_(placed.value().path);
        ReplyJson(response, shared.ok() ? nlohmann::ordered_json{{"result", shared.value()}}
                                        : ErrorReply(shared.error()));
      }
    } catch (const std::exception&) {
      response = http::Response();
      ReplyError(response, 500, "internal error");
    }
    if (!bodyComplete) response.close = true;  // the rest of the body would follow
    AddSafetyHeaders(response);
  }

 private:
  const std::shared_ptr<const lanHttp::UploadIntake> intake_;
  const std::unique_ptr<lanHttp::IncomingForm> form_;
  const ShareFile share_;
};

}  // namespace

Bridge::Bridge(const http::EmbeddedFiles& pageFiles, BridgeOptions options)
    : pageFiles_(pageFiles),
      options_(std::move(options)),
      dialogs_(*this, options_.dialogTimeout) {}

Bridge::~Bridge() {
  Stop();
}

void Bridge::RegisterCommand(std::string name, Command command) {
  base::WriterLock lock(commandsMutex_);
  commands_.insert_or_assign(std::move(name), std::move(command));
}

base::Error Bridge::Start() {
  {
    base::MutexLock lock(clientsMutex_);
    if (server_ || stopped_) return base::Error("bridge already started");
  }
  auto token = platform::RandomHex(kTokenBytes);
  if (!token.ok()) return token.error();
  token_ = std::move(token).value();

  http::ServerOptions serverOptions;
  serverOptions.bindAddress = kLoopback;
  serverOptions.port = options_.port;
  serverOptions.name = "bridge";
  serverOptions.workers = options_.workers;
  serverOptions.idleTimeout = std::chrono::seconds(3);
  serverOptions.maxConnections = kMaxConnections;
  serverOptions.maxConnectionsPerAddress = kMaxConnections;
  server_ = std::make_unique<http::Server>(std::move(serverOptions));
  InstallRoutes();
  if (auto error = server_->Start()) {
    server_.reset();
    return error;
  }
  port_ = server_->port();
  url_ = "http://" + std::string(kLoopback) + ":" + std::to_string(port_) + "/?token=" + token_;

  WriteUrlFile();
  if (options_.printUrl) {
    std::printf("%s\n", url_.c_str());
    std::fflush(stdout);
  }
  return {};
}

void Bridge::Stop() {
  std::vector<std::shared_ptr<http::StreamChannel>> clients;
  {
    base::MutexLock lock(clientsMutex_);
    if (stopped_) return;
    stopped_ = true;
    clients.swap(clients_);
  }
  for (auto& client : clients) client->Close();
  dialogs_.CancelAll();
  if (server_) server_->Stop();
  if (!urlFile_.empty()) platform::RemoveFile(urlFile_);
}

void Bridge::Emit(std::string_view name, const nlohmann::ordered_json& payload) {
  std::vector<std::shared_ptr<http::StreamChannel>> clients;
  {
    base::MutexLock lock(clientsMutex_);
    clients = clients_;
  }
  if (clients.empty()) return;
  const std::string frame = FormatEvent(name, payload);
  for (auto& client : clients) {
    if (client->Push(frame) == http::StreamChannel::PushResult::kOverflow) {
      ForgetClient(client);
      platform::LogError("页面事件积压，断开事件流:" + std::to_string(options_.maxQueuedEvents));
    }
  }
}

void Bridge::ForgetClient(const std::shared_ptr<http::StreamChannel>& client) {
  base::MutexLock lock(clientsMutex_);
  std::erase(clients_, client);
}

bool Bridge::Admit(const http::Request& request, http::Response& response) const {
  // Only the loopback names are accepted, so a page on another site that rebinds its own
  // host name to 127.0.0.1 is still refused. A second Host field is refused too: one reader
  // of the request could take the first and another the last.
  const std::string port = ":" + std::to_string(port_);
  const std::vector<std::string_view> hosts = FieldValues(request, "Host");
  if (hosts.size() != 1 || (hosts[0] != kLoopback + port && hosts[0] != "localhost" + port)) {
    ReplyError(response, 403, "forbidden host");
    return false;
  }
  // A browser names the page that made a request in Origin; only the desktop page's own
  // origin may reach the bridge. Clients that are not browsers (the command line) send none.
  const std::vector<std::string_view> origins = FieldValues(request, "Origin");
  if (origins.size() > 1 ||
      (origins.size() == 1 && origins[0] != "http://" + std::string(hosts[0]))) {
    ReplyError(response, 403, "forbidden origin");
    return false;
  }
  if (!request.path.starts_with(protocol::kBridgePrefix)) return true;  // page files are public
  std::string given(request.Header(protocol::kHeaderToken));
  // An EventSource cannot send headers, so the event stream alone takes the token in the URL.
  if (given.empty() && request.method == "GET" && request.path == protocol::kPathBridgeEvents) {
    given = request.Param(std::string(protocol::kParamToken)).value_or("");
  }
  if (!SameToken(given, token_)) {
    ReplyError(response, 401, "unauthorized");
    return false;
  }
  return true;
}

void Bridge::InstallRoutes() {
  server_->SetFilter([this](const http::Request& request, http::Response& response) {
    if (Admit(request, response)) return false;
    AddSafetyHeaders(response);
    return true;
  });
  // "<prefix><id>" routes take exactly one path element after the prefix.
  auto oneElement = [](std::function<void(const http::Request&, http::Response&)> handle) {
    return Guarded(
        [handle = std::move(handle)](const http::Request& request, http::Response& response) {
          if (request.pathRest.empty() || request.pathRest.find('/') != std::string::npos)
            return ReplyError(response, 404, "not found");
          handle(request, response);
        });
  };
  const http::RouteOptions prefixed{.maxBody = kMaxBodyBytes, .prefix = true};
  server_->Route("POST", std::string(protocol::kPathBridgeCall),
                 oneElement([this](const http::Request& request, http::Response& response) {
                   HandleCall(request, response);
                 }),
                 prefixed);
  server_->Route(
      "GET", std::string(protocol::kPathBridgeEvents),
      Guarded([this](const http::Request&, http::Response& response) { HandleEvents(response); }));
  server_->Route("POST", std::string(protocol::kPathBridgeDialog),
                 oneElement([this](const http::Request& request, http::Response& response) {
                   HandleDialog(request, response);
                 }),
                 prefixed);
  server_->Route("POST", std::string(protocol::kPathBridgeFsList),
                 Guarded([this](const http::Request& request, http::Response& response) {
                   HandleList(request, response);
                 }),
                 {.maxBody = kMaxBodyBytes});
  // No size limit of its own: the share folder's free space is the limit, as for "/upload".
  server_->StreamRoute("POST", std::string(protocol::kPathBridgeUpload),
                       [this](const http::Request& request, http::Response& response) {
                         return BeginUpload(request, response);
                       },
                       {.maxBody = std::numeric_limits<std::size_t>::max()});
  const http::Handler serveFile =
      Guarded([this](const http::Request& request, http::Response& response) {
        ServeFile(request, response);
      });
  server_->Route("GET", "/", serveFile, {.prefix = true});
  server_->Route("HEAD", "/", serveFile, {.prefix = true});
  server_->SetFallback(Guarded([](const http::Request&, http::Response& response) {
    ReplyError(response, 404, "not found");
  }));
}

void Bridge::ServeFile(const http::Request& request, http::Response& response) const {
  if (request.path.starts_with(protocol::kBridgePrefix)) {
    ReplyError(response, 404, "not found");
    return;
  }
  // Files are looked up by name in the embedded table; nothing here reaches the file system.
  std::string path = request.path.substr(1);
  if (path.empty() || path.back() == '/') path += "index.html";
  const http::EmbeddedFile* file = pageFiles_.Find(path);
  if (file == nullptr) {
    response.status = 404;
    response.SetContent("not found", "text/plain; charset=utf-8");
    return;
  }
  response.SetHeader("Cache-Control", "no-cache");
  response.SetContent(std::string(file->bytes.data(), file->bytes.size()),
                      std::string(file->contentType));
}

base::Result<nlohmann::ordered_json> Bridge::RunCommand(const std::string& name,
                                                        const nlohmann::ordered_json& args) const {
  Command command;
  {
    base::ReaderLock lock(commandsMutex_);
    auto found = commands_.find(name);
    if (found != commands_.end()) command = found->second;
  }
  if (!command)
    return base::Error(base::ErrorKind::kInvalid, "unknown command: " + name, "unknown_command");
  // Commands read their arguments without throwing and answer a bad call with an error of
  // their own; an exception that escapes one anyway is a bug, answered by Guarded.
  return command(args);
}

void Bridge::HandleCall(const http::Request& request, http::Response& response) const {
  nlohmann::ordered_json args;
  if (!ParseBody(request, args, true)) {
    ReplyError(response, 400, "the body must be a JSON array of arguments");
    return;
  }
  const base::Result<nlohmann::ordered_json> result = RunCommand(request.pathRest, args);
  if (result.ok()) {
    ReplyJson(response, {{"result", result.value()}});
  } else {
    ReplyJson(response, ErrorReply(result.error()));
  }
}

void Bridge::HandleEvents(http::Response& response) {
  auto client = std::make_shared<http::StreamChannel>(options_.maxQueuedEvents);
  {
    base::MutexLock lock(clientsMutex_);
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
  for (const auto& request : dialogs_.Pending())
    client->Push(FormatEvent(protocol::kEventDialog, request));

  response.SetHeader("Cache-Control", "no-store");
  response.SetHeader("Content-Type", "text/event-stream");
  // The server writes what Emit pushes from here on; no thread waits on this page.
  response.stream = client;
  response.streamIdleInterval = options_.keepAliveInterval;
  response.streamIdlePiece = ": keep-alive\n\n";
  response.streamDone = [this, client] { ForgetClient(client); };
}

void Bridge::HandleDialog(const http::Request& request, http::Response& response) {
  nlohmann::ordered_json answer;
  if (!ParseBody(request, answer, false)) {
    ReplyError(response, 400, "the body must be a JSON object");
    return;
  }
  switch (dialogs_.Answer(request.pathRest, answer)) {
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

void Bridge::HandleList(const http::Request& request, http::Response& response) const {
  nlohmann::ordered_json body;
  if (!ParseBody(request, body, false) || (body.contains("path") && !body["path"].is_string())) {
    ReplyError(response, 400, R"(expected {"path": "<folder>"})");
    return;
  }
  auto listing = ListFolder(body.value("path", std::string()));
  if (listing.ok()) {
    ReplyJson(response, listing.value());
  } else {
    ReplyJson(response, ErrorReply(listing.error()));
  }
}

std::unique_ptr<http::RequestBodySink> Bridge::BeginUpload(const http::Request& request,
                                                           http::Response& response) const {
  // Admission (Host, Origin, token) has run in the filter, before this and before the body.
  auto refuse = [&response](auto reply) -> std::unique_ptr<http::RequestBodySink> {
    reply();
    response.close = true;  // the body stays unread
    AddSafetyHeaders(response);
    return nullptr;
  };
  if (!options_.shareIntake) return refuse([&] { ReplyError(response, 404, "not found"); });
  std::optional<uint64_t> declared;
  if (request.HasHeader("Content-Length")) {
    declared = common::ParseInteger<uint64_t>(request.Header("Content-Length"));
  }
  auto form = options_.shareIntake->Begin(request.Header("Content-Type"), declared);
  if (!form.ok()) return refuse([&] { ReplyJson(response, ErrorReply(form.error())); });
  return std::make_unique<DroppedFileBody>(
      options_.shareIntake, std::move(form).value(),
      [this](const std::string& path) -> base::Result<nlohmann::ordered_json> {
        auto shares =
            RunCommand("AddSharePaths",
                       nlohmann::ordered_json::array({nlohmann::ordered_json::array({path})}));
        if (!shares.ok()) return shares.error();
        const nlohmann::ordered_json& list = shares.value();
        if (!list.is_array() || list.empty()) return base::Error("AddSharePaths gave no share");
        return list.front();
      });
}

void Bridge::WriteUrlFile() {
  if (options_.dataDir.empty()) return;
  const std::string target = (std::filesystem::path(options_.dataDir) / "ui.url").string();
  // Owner-only from the first byte and never half written: the URL carries the token.
  if (auto error = platform::WriteOwnerOnlyFile(target, url_ + "\n")) {
    platform::LogError("写入界面地址文件失败:" + error.text());
    return;
  }
  urlFile_ = target;
}

}  // namespace shell
