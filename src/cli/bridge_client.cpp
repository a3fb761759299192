#include "cli/bridge_client.h"

#include <curl/curl.h>

#include <fstream>
#include <optional>
#include <regex>
#include <utility>

#include "base/mutex.h"
#include "common/curl_handle.h"
#include "common/http_request.h"
#include "protocol/protocol.h"

namespace cli {
namespace {

// A client that stops reading must not make this process grow: beyond this many unread
// events the oldest progress is dropped (progress events repeat every half second anyway).
constexpr size_t kMaxQueuedEvents = 4096;
// One event's data line is one JSON record; anything longer is not from a sane instance.
constexpr size_t kMaxEventBytes = 4 << 20;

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
  common::RequestOption option;
  option.Timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  auto reply = common::HttpSingleRequest(
      address_.base + std::string(protocol::kPathBridgeCall) + command, "POST",
      {{std::string(protocol::kHeaderToken), address_.token}, {"Content-Type", "application/json"}},
      body, option);
  if (!reply.ok()) {
    return base::Error(
        base::ErrorKind::kUnavailable,
        "velmo is not running (no answer at " + address_.base + ": " + reply.error().text() + ")");
  }
  Json answer = Json::parse(reply.value(), nullptr, false);
  if (answer.is_object() && answer.contains("result")) return std::move(answer["result"]);
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
    return ErrorOfReply(answer);
  return base::Error(base::ErrorKind::kUnavailable,
                     "the bridge at " + address_.base + " gave an answer that is not a reply");
}

base::Result<std::unique_ptr<EventStream>> EventStream::Open(const BridgeAddress& address,
                                                             std::chrono::milliseconds timeout) {
  common::EnsureCurlInitialized();
  std::unique_ptr<EventStream> stream(new EventStream());
  stream->reader_ = std::thread(&EventStream::Read, stream.get(),
                                address.base + std::string(protocol::kPathBridgeEvents) + "?" +
                                    std::string(protocol::kParamToken) + "=" + address.token);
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
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

void EventStream::Read(std::string url) {
  common::CurlEasy handle(curl_easy_init());
  common::CurlHeaderList headers(curl_slist_append(nullptr, "Accept: text/event-stream"));
  if (handle && headers) {
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t size, void* self) -> size_t {
          auto* stream = static_cast<EventStream*>(self);
          if (stream->stop_) return 0;
          stream->Feed(data, size);
          return size;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    // The stream is idle between events; this is how a stop request reaches the transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(
        h, CURLOPT_XFERINFOFUNCTION,
        +[](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          return static_cast<EventStream*>(self)->stop_ ? 1 : 0;
        });
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_perform(h);
  }
  {
    base::MutexLock lock(mutex_);
    ended_ = true;
  }
  changed_.NotifyAll();
}

void EventStream::Feed(const char* data, size_t size) {
  pending_.append(data, size);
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
