// The command line's side of the desktop bridge: commands over POST /bridge/call/<Command> and
// the Server-Sent-Events stream, addressed through the ui.url file the running instance writes.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "http/client.h"

namespace cli {

using Json = nlohmann::ordered_json;

// Where the running instance's bridge listens: "http://127.0.0.1:PORT" and its token.
struct BridgeAddress {
  std::string base;
  std::string token;
};

// Reads `<dataDir>/ui.url`. Fails (with a sentence for the user) when no instance has written
// one, or the file does not hold a loopback bridge address.
base::Result<BridgeAddress> ReadBridgeAddress(const std::string& dataDir);

// The error a command's reply {"error": text, "kind": name, "code": code} stands for, with its
// kind and code; a kind this side does not know (or none) is kOther.
base::Error ErrorOfReply(const Json& reply);

// One call at a time; each call opens its own connection (and client thread). Any thread.
class BridgeClient {
 public:
  explicit BridgeClient(BridgeAddress address) : address_(std::move(address)) {}
  // The command's result, or its own error with the kind the instance gave it; kUnavailable
  // when nothing answered (no instance, or a stale ui.url), kInvalid when `args` cannot be sent
  // (text that is not UTF-8).
  base::Result<Json> Call(const std::string& command, const Json& args,
                          std::chrono::seconds timeout = std::chrono::seconds(60)) const;
  const BridgeAddress& address() const { return address_; }

 private:
  BridgeAddress address_;
};

// One event of the stream: its name and parsed payload (the text itself when not JSON).
struct BridgeEvent {
  std::string name;
  Json data;
};

// The event stream, read on an HTTP client thread of its own into a bounded queue. The
// destructor ends the connection and joins the thread.
class EventStream {
 public:
  // Connects and returns once the instance has confirmed the stream, so that every event
  // emitted after Open returns is received.
  static base::Result<std::unique_ptr<EventStream>> Open(const BridgeAddress& address,
                                                         std::chrono::milliseconds timeout);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event, waiting at most `timeout`; nullopt when none came or the stream ended.
  std::optional<BridgeEvent> Next(std::chrono::milliseconds timeout);
  // The instance closed the stream (it stopped) or the connection failed.
  bool Ended() const;

 private:
  class Reader;
  EventStream() = default;
  void Feed(std::string_view bytes);
  void EndBlock();
  void End();

  http::Client client_;

  // Parser state, touched by the client's thread only.
  std::string pending_;
  std::string name_;
  std::string data_;

  mutable base::Mutex mutex_;
  base::CondVar changed_;
  bool connected_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;
  std::deque<BridgeEvent> events_ GUARDED_BY(mutex_);
};

}  // namespace cli
