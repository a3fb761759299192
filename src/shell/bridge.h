// The loopback bridge between the desktop page and the program: one HTTP server on
// 127.0.0.1 that serves the embedded page, runs page commands, streams events to the page
// and carries the in-page file dialogs. The protocol is described in docs/bridge.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "app/dialogs.h"
#include "base/mutex.h"
#include "base/result.h"
#include "common/events.h"
#include "http/embedded_files.h"
#include "http/stream_channel.h"
#include "lanHttp/upload_intake.h"
#include "shell/event_stream.h"
#include "shell/page_dialogs.h"

namespace http {
class Server;
class RequestBodySink;
struct Request;
struct Response;
}  // namespace http

namespace shell {

struct BridgeOptions {
  uint16_t port = 0;     // 0: an ephemeral port chosen by the system
  std::string dataDir;   // where ui.url is written; empty: not written
  bool printUrl = true;  // print the URL on standard output once started
  // Commands (which may wait minutes on a dialog) each hold one worker while they run; event
  // streams and idle connections hold none.
  std::size_t workers = 64;
  std::chrono::milliseconds keepAliveInterval{15000};  // comment line on an idle event stream
  std::chrono::milliseconds dialogTimeout = std::chrono::minutes(10);
  std::size_t maxQueuedEvents = 4096;  // per event-stream client; beyond it the client is dropped
  // Where POST /bridge/upload stores the files dropped on the page (the peer API's intake, so
  // both keep the same reserve free); null: the route answers as an unknown path.
  std::shared_ptr<const lanHttp::UploadIntake> shareIntake;
};

class Bridge final : public common::EventSink, public app::CommandRegistry {
 public:
  // `pageFiles` is served at "/" and must outlive the bridge.
  Bridge(const http::EmbeddedFiles& pageFiles, BridgeOptions options);
  ~Bridge() override;  // Stop()
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Adds or replaces the command `name` (POST /bridge/call/<name>). Any thread, any time.
  void RegisterCommand(std::string name, Command command) override;

  // Makes the per-run token, binds 127.0.0.1:port, starts serving, writes <dataDir>/ui.url
  // (mode 0600) and prints the URL. Call once; fails when the port cannot be bound.
  base::Error Start();

  // Ends every event stream, cancels waiting dialogs ("dialog canceled"), closes the server,
  // waits for its workers (and so for running commands) and removes ui.url. Idempotent.
  void Stop();

  // EventSink: queues the event for every connected page. Never blocks on a page.
  void Emit(std::string_view name, const nlohmann::ordered_json& payload) override;

  // Runs a registered command as a page call would; kInvalid when there is none of that name.
  base::Result<nlohmann::ordered_json> RunCommand(const std::string& name,
                                                  const nlohmann::ordered_json& args) const;

  // The dialogs that the page shows itself (browser mode). Lives as long as the bridge.
  app::Dialogs& pageDialogs() { return dialogs_; }

  // Valid after a successful Start.
  const std::string& url() const { return url_; }  // http://127.0.0.1:PORT/?token=TOKEN
  const std::string& token() const { return token_; }
  uint16_t port() const { return port_; }

 private:
  bool Admit(const http::Request& request, http::Response& response) const;
  void ServeFile(const http::Request& request, http::Response& response) const;
  void HandleCall(const http::Request& request, http::Response& response) const;
  void HandleEvents(http::Response& response);
  void HandleDialog(const http::Request& request, http::Response& response);
  void HandleList(const http::Request& request, http::Response& response) const;
  // POST /bridge/upload: admission of a dropped file's form, before its body is read.
  std::unique_ptr<http::RequestBodySink> BeginUpload(const http::Request& request,
                                                     http::Response& response) const;
  void InstallRoutes();
  void WriteUrlFile();
  void ForgetClient(const std::shared_ptr<http::StreamChannel>& client);

  // Constant after construction.
  const http::EmbeddedFiles& pageFiles_;
  const BridgeOptions options_;

  // Set by Start before the server thread runs, constant afterwards.
  std::string token_;
  uint16_t port_ = 0;
  std::string url_;
  std::string urlFile_;  // empty when ui.url was not written
  std::unique_ptr<http::Server> server_;

  PageDialogs dialogs_;  // emits through *this; internally synchronised

  mutable base::SharedMutex commandsMutex_;
  std::map<std::string, Command, std::less<>> commands_ GUARDED_BY(commandsMutex_);

  mutable base::Mutex clientsMutex_;
  std::vector<std::shared_ptr<http::StreamChannel>> clients_ GUARDED_BY(clientsMutex_);
  bool stopped_ GUARDED_BY(clientsMutex_) = false;
};

}  // namespace shell
