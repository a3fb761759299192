#include "cli/bridge_client.h"

#include <fstream>
#include <optional>
#include <regex>
#include <utility>

#include "base/mutex.h"
#include "protocol/protocol.h"

namespace cli {
namespace {

// A client that stops reading must not make this process grow: beyond this many unread
// events the oldest progress is dropped (progress events repeat every half second anyway).
constexpr size_t kMaxQueuedEvents = 4096;
// One event's data line is one JSON record; anything longer is not from a sane instance.
constexpr size_t kMaxEventBytes = 4 << 20;
// A command's reply: a share list or the history of a busy host fits many times over.
constexpr size_t kMaxReplyBytes = 256 << 20;

}  // namespace

base::Error ErrorOfReply(const Json& reply) {
  std::string text = reply.value("error", std::string());
  const Json& kindName = reply.contains("kind") ? reply["kind"] : Json();
  // An instance older than the kinds, or one with a kind this program does not know, sends
  // none this side can act on.
  const std::optional<base::ErrorKind> kind =
      kindName.is_string() ? base::ErrorKindFromName(kindName.get<std::string>()) : std::nullopt;
  const Json& code = reply.contains("code") ? reply["code"] : Json();
  return base::Error(kind.value_or(base::ErrorKind::kOther), std::move(text),
                     code.is_string() ? code.get<std::string>() : std::string());
}

base::Result<BridgeAddress> ReadBridgeAddress(const std::string& dataDir) {
  const std::string file = dataDir + "/ui.url";
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line))
    return base::Error("velmo is not running (no " + file +
                       "); start it first, e.g. velmo --headless");
  static const std::regex kUrl(R"(^(http://127\.0\.0\.1:[0-9]{1,5})/\?token=([0-9a-f]{32})\s*$)");
  std::smatch match;
  if (!std::regex_match(line, match, kUrl))
    return base::Error("velmo is not running (" + file + " holds no bridge address)");
  return BridgeAddress{match[1].str(), match[2].str()};
}

base::Result<Json> BridgeClient::Call(const std::string& command, const Json& args,
                                      std::chrono::seconds timeout) const {
  std::string body;
  try {
    body = args.dump();
  } catch (const Json::exception& error) {
    // A word of the command line (a file name, say) in another encoding than UTF-8.
    return base::Error(base::ErrorKind::kInvalid,
                       std::string("cannot send the arguments as JSON: ") + error.what());
  }
  base::Result<http::ClientRequest> request =
      http::RequestForUrl(address_.base + std::string(protocol::kPathBridgeCall) + command);
  if (!request.ok())
    return base::Error(base::ErrorKind::kInvalid, "not a command name: " + command);
  request.value().method = "POST";
  request.value().headers = {{std::string(protocol::kHeaderToken), address_.token},
                             {"Content-Type", "application/json"}};
  request.value().body = std::move(body);
  http::ClientLimits limits;
  limits.connect = timeout;
  limits.progress = timeout;
  limits.total = timeout;
  limits.maxBodyBytes = kMaxReplyBytes;
  http::Client client;
  const base::Result<http::ClientReply> reply = client.Fetch(std::move(request).value(), limits);
  base::Error failure;
  if (!reply.ok())
    failure = http::HostError(reply);
  else if (reply.value().status != 200)
    failure = http::StatusError(reply.value().status, reply.value().reason);
  if (failure) {
    return base::Error(
        base::ErrorKind::kUnavailable,
        "velmo is not running (no answer at " + address_.base + ": " + failure.text() + ")");
  }
  Json answer = Json::parse(reply.value().body, nullptr, false);
  if (answer.is_object() && answer.contains("result")) return std::move(answer["result"]);
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
    return ErrorOfReply(answer);
  return base::Error(base::ErrorKind::kUnavailable,
                     "the bridge at " + address_.base + " gave an answer that is not a reply");
}

// Takes the stream's bytes on the client's thread; a status other than 200 (a wrong token)
// ends it before any is read.
class EventStream::Reader : public http::BodySink {
 public:
  explicit Reader(EventStream& stream) : stream_(stream) {}
  base::Error Begin(const http::ClientReply& header) override {
    if (header.status == 200) return {};
    return http::StatusError(header.status, header.reason);
  }
  base::Error Write(std::string_view bytes) override {
    stream_.Feed(bytes);
    return {};
  }

 private:
  EventStream& stream_;
};

base::Result<std::unique_ptr<EventStream>> EventStream::Open(const BridgeAddress& address,
                                                             std::chrono::milliseconds timeout) {
  base::Result<http::ClientRequest> request =
      http::RequestForUrl(address.base + std::string(protocol::kPathBridgeEvents) + "?" +
                          std::string(protocol::kParamToken) + "=" + address.token);
  if (!request.ok()) return request.error();
  request.value().headers = {{"Accept", "text/event-stream"}};
  http::ClientLimits limits;
  limits.connect = std::chrono::seconds(10);
  limits.total = {};        // open for as long as the command waits on it
  limits.progress = {};     // idle between events
  limits.maxBodyBytes = 0;  // Feed bounds what is kept
  std::unique_ptr<EventStream> stream(new EventStream());
  EventStream* self = stream.get();
  // The stream outlives its exchange: the destructor stops the client, which ends the
  // exchange and runs this handler before it returns.
  stream->client_.Send(
      std::move(request).value(), limits, [self](base::Result<http::ClientReply>) { self->End(); },
      std::make_shared<Reader>(*self));
  base::MutexLock lock(stream->mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stream->connected_ && !stream->ended_ &&
         stream->changed_.WaitUntil(stream->mutex_, deadline)) {
  }
  if (!stream->connected_) {
    lock.Unlock();
    return base::Error("velmo is not running (its event stream at " + address.base +
                       " did not open)");
  }
  lock.Unlock();
  return stream;
}

EventStream::~EventStream() {
  client_.Stop();
}

void EventStream::End() {
  {
    base::MutexLock lock(mutex_);
    ended_ = true;
  }
  changed_.NotifyAll();
}

void EventStream::Feed(std::string_view bytes) {
  pending_.append(bytes);
  size_t start = 0;
  for (;;) {
    const size_t newline = pending_.find('\n', start);
    if (newline == std::string::npos) break;
    std::string line = pending_.substr(start, newline - start);
    start = newline + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      EndBlock();
    } else if (line == ": connected") {
      {
        base::MutexLock lock(mutex_);
        connected_ = true;
      }
      changed_.NotifyAll();
    } else if (line.rfind("event:", 0) == 0) {
      name_ = line.substr(line.size() > 6 && line[6] == ' ' ? 7 : 6);
    } else if (line.rfind("data:", 0) == 0) {
      if (!data_.empty()) data_ += '\n';
      data_ += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
    }
  }
  pending_.erase(0, start);
  if (pending_.size() + data_.size() > kMaxEventBytes) {
    pending_.clear();
    data_.clear();
  }
}

void EventStream::EndBlock() {
  if (!data_.empty()) {
    BridgeEvent event{name_.empty() ? "message" : name_, Json::parse(data_, nullptr, false)};
    if (event.data.is_discarded()) event.data = data_;
    {
      base::MutexLock lock(mutex_);
      if (events_.size() >= kMaxQueuedEvents) events_.pop_front();
      events_.push_back(std::move(event));
    }
    changed_.NotifyAll();
  }
  name_.clear();
  data_.clear();
}

std::optional<BridgeEvent> EventStream::Next(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (events_.empty() && !ended_ && changed_.WaitUntil(mutex_, deadline)) {
  }
  if (events_.empty()) return std::nullopt;
  BridgeEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool EventStream::Ended() const {
  base::MutexLock lock(mutex_);
  return ended_ && events_.empty();
}

}  // namespace cli
