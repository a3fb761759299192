#include "lanNet/messages.h"

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "common/byte_budget.h"
#include "common/peer_record.h"
#include "common/peer_view.h"
#include "common/records_json.h"
#include "lanNet/lan_net.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "protocol/protocol.h"

namespace lanNet {

namespace {

base::Error Send(const base::Result<Bytes>& datagram, DatagramSender& sender) {
  if (!datagram.ok()) return datagram.error();
  return sender.SendUdp4Multicast(datagram.value());
}

HostSummary Summary(const std::string& ip, const std::string& nick, size_t shareCount) {
  return {{"ip", ip}, {"nick", nick}, {"shareCount", std::to_string(shareCount)}};
}

}  // namespace

nlohmann::ordered_json HostSummaryJson(const HostSummary& summary) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The page reads these three keys; written in this order whatever else the map holds.
  for (const char* key : {"ip", "nick", "shareCount"}) {
    auto it = summary.find(key);
    j[key] = it == summary.end() ? std::string() : it->second;
  }
  return j;
}

base::Error SendJoinGroup(const Encoder& encoder, DatagramSender& sender) {
  return Send(encoder.JoinGroup(), sender);
}

base::Error SendLeaveGroup(const Encoder& encoder, DatagramSender& sender) {
  return Send(encoder.LeaveGroup(), sender);
}

base::Error SendNewShare(const Encoder& encoder, DatagramSender& sender,
                         const common::Share& share) {
  return Send(encoder.NewShare(share), sender);
}

base::Error SendDelShare(const Encoder& encoder, DatagramSender& sender, int64_t shareId) {
  return Send(encoder.DelShare(shareId), sender);
}

base::Error SendEditHostName(const Encoder& encoder, DatagramSender& sender,
                             std::string_view nick) {
  return Send(encoder.EditHostName(nick), sender);
}

// Takes a sync reply's body as it arrives: refuses a status other than 200 before reading
// it, and the body at the first byte that breaks the peer JSON bounds or the shared limit on
// held reply bytes, so a hostile reply costs at most its first piece past a bound.
class HttpHostSync::ReplySink : public http::BodySink {
 public:
  ReplySink(std::shared_ptr<std::atomic<size_t>> held, size_t limit)
      : held_(std::move(held)), limit_(limit) {}
  ~ReplySink() override { held_->fetch_sub(text_.size()); }
  ReplySink(const ReplySink&) = delete;
  ReplySink& operator=(const ReplySink&) = delete;

  base::Error Begin(const http::ClientReply& header) override {
    if (header.status == 200) return {};
    return http::StatusError(header.status, header.reason);
  }

  base::Error Write(std::string_view bytes) override {
    for (const char c : bytes)
      if (!guard_.Accept(c)) return guard_.error();
    // Claimed before the bytes are kept: all replies together stay within the limit.
    const size_t before = held_->fetch_add(bytes.size());
    if (before + bytes.size() > limit_) {
      held_->fetch_sub(bytes.size());
      return base::Error(std::string(http::kReplyTooLarge));
    }
    text_.append(bytes);
    return {};
  }

  const std::string& text() const { return text_; }
  void Drop() {
    held_->fetch_sub(text_.size());
    std::string().swap(text_);
  }

 private:
  const std::shared_ptr<std::atomic<size_t>> held_;
  const size_t limit_;
  common::JsonShapeGuard guard_;
  std::string text_;
};

HttpHostSync::HttpHostSync(common::ProcessState& state, HeaderSigner signer, Options options)
    : state_(state), signer_(std::move(signer)), options_(std::move(options)) {}

HttpHostSync::~HttpHostSync() {
  client_.Stop();
}

size_t HttpHostSync::HeldReplyBytes() const {
  return held_->load();
}

base::Result<HostSummary> HttpHostSync::SyncNewHost(const std::string& ip) {
  std::promise<base::Result<HostSummary>> outcome;
  std::future<base::Result<HostSummary>> ready = outcome.get_future();
  ExchangeWith(
      ip, [&outcome](base::Result<HostSummary> result) { outcome.set_value(std::move(result)); });
  return ready.get();
}

void HttpHostSync::ExchangeWith(const std::string& ip, Done done) {
  if (state_.IsOwnAddress(ip)) {
    done(base::Error(std::string(kOwnAddressError)));
    return;
  }
  const std::string hostIp = state_.HostIp();
  const std::optional<common::HostData> own = state_.hostRegistry.GetHost(hostIp);
  if (!own) {
    done(base::Error(std::string(kNoOwnHostError)));
    return;
  }
  http::ClientRequest request;
  request.method = "POST";
  request.address = ip;
  request.port = options_.port;
  request.target = std::string(protocol::kPathSync);
  if (signer_)
    for (auto& [name, value] : signer_())
      request.headers.emplace_back(http::CanonicalHeaderKey(name), std::move(value));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = common::ToJsonText(common::ForPeers(*own));  // no local paths

  http::ClientLimits limits;
  limits.connect = options_.connectTimeout;
  limits.progress = options_.progressTimeout;
  limits.total = options_.totalTimeout;
  limits.maxBodyBytes = options_.maxReplyBytes;
  auto sink = std::make_shared<ReplySink>(held_, options_.maxReplyBytes);
  client_.Send(
      std::move(request), limits,
      [this, ip, sink, hostIp, done = std::move(done)](base::Result<http::ClientReply> reply) {
        auto file = [this, ip, sink, hostIp, done, reply = std::move(reply)]() mutable {
          base::Result<HostSummary> outcome = Store(ip, std::move(reply), *sink, hostIp);
          sink->Drop();  // parsed or refused: its bytes count no more
          done(std::move(outcome));
        };
        // Parsing a large record takes a while, which would hold up every other exchange on
        // the I/O thread. These threads are bounded by the reply budget (a megabyte each).
        if (sink->text().size() > kFiledInlineBytes) return filers_.Start(std::move(file));
        file();
      },
      sink);
}

base::Result<HostSummary> HttpHostSync::Store(const std::string& ip,
                                              base::Result<http::ClientReply> reply,
                                              const ReplySink& sink, const std::string& hostIp) {
  if (!reply.ok()) {
    if (reply.value().failure == http::ClientFailure::kTooLarge)
      return base::Error(std::string(http::kReplyTooLarge));
    return reply.error();
  }
  base::Result<common::JsonShareList> parsed =
      common::FromJsonText<common::JsonShareList>(sink.text());
  if (!parsed.ok()) return parsed.error();
  common::JsonShareList list = std::move(parsed).value();
  if (list.Code != 0) return base::Error("共享主机" + ip + "返回错误信息：" + list.Msg);

  // Filed under the address called, as the peer files ours under the address we came from.
  common::netShare::Stored stored = state_.hostRegistry.PutHost(ip, std::move(list.Data), hostIp);
  // A large reply leaves its parse's memory free on this thread's arena.
  if (sink.text().size() > kFiledInlineBytes) platform::ReleaseFreeMemory();
  if (!stored.kept) return base::Error("共享主机" + ip + std::string(kTooLargeError));
  state_.HostHeard(ip);
  return Summary(ip, stored.nick, stored.shareCount);
}

MessageHandler::MessageHandler(common::ProcessState& state, Decoder decoder, HostExchange& exchange,
                               Options options)
    : state_(state),
      decoder_(std::move(decoder)),
      exchange_(exchange),
      options_(options),
      joins_([this](const std::string& ip,
                    JoinScheduler::Done done) { startExchange(ip, std::move(done)); },
             options.joins) {}

MessageHandler::~MessageHandler() {
  joins_.Stop();
}

void MessageHandler::unPacket(const std::string& ip, std::span<const uint8_t> datagram) {
  handle(ip, decoder_.Decode(datagram));
}

void MessageHandler::unPacket(const std::string& ip, std::span<const uint8_t> datagram,
                              int64_t arrivedAt) {
  handle(ip, decoder_.Decode(datagram, arrivedAt));
}

void MessageHandler::handle(const std::string& ip, DecodeResult decoded) {
  // Own packets come back through multicast loopback. The registry address is one of the own
  // addresses too: a datagram claiming it must not remove or overwrite this host's own entry.
  if (state_.IsOwnAddress(ip)) return;
  // Until Init has run there is no own record to exchange; the join Init sends fills the list.
  if (state_.LocalProfile().Nick.empty()) return;

  if (!decoded.ok()) return;
  common::Share share = std::move(decoded.packet.Share);
  share.Ip = ip;

  switch (decoded.packet.Type) {
    case kJoinGroup:
      exchange(ip);
      break;
    case kLeaveGroup:
      hostLeft(ip);
      break;
    case kNewShare:
      shareAdded(std::move(share));
      break;
    case kDelShare:
      shareRemoved(ip, share.ShareId);
      break;
    case kEditHostName:
      nickChanged(ip, std::move(share.Title));
      break;
    default:
      break;
  }
}

void MessageHandler::exchange(const std::string& ip) {
  joins_.Join(ip);
}

void MessageHandler::startExchange(const std::string& ip, JoinScheduler::Done done) {
  exchange_.ExchangeWith(ip, [this, done = std::move(done)](base::Result<HostSummary> summary) {
    if (summary.ok())
      state_.Emit(protocol::kEventHostJoinGroup, HostSummaryJson(summary.value()));
    else
      platform::LogError(std::string(kLogSyncFailed) + summary.error().text());
    done(summary.ok());
  });
}

void MessageHandler::lookUp(const std::string& ip) {
  constexpr size_t kMaxRemembered = 4096;
  const auto now = std::chrono::steady_clock::now();
  {
    base::MutexLock lock(lookupMutex_);
    auto it = lastLookup_.find(ip);
    if (it != lastLookup_.end() && now - it->second < options_.lookupInterval) return;
    if (it == lastLookup_.end() && lastLookup_.size() >= kMaxRemembered) {
      std::erase_if(lastLookup_, [&](const auto& entry) {
        return now - entry.second >= options_.lookupInterval;
      });
      if (lastLookup_.size() >= kMaxRemembered) return;
    }
    lastLookup_[ip] = now;
  }
  exchange(ip);
}

void MessageHandler::hostLeft(const std::string& ip) {
  joins_.Forget(ip);  // a join that follows is a new start, however soon it comes
  state_.hostRegistry.DelHost(ip);
  state_.Emit(protocol::kEventHostLeaveGroup, ip);
}

void MessageHandler::shareAdded(common::Share share) {
  const std::string ip = share.Ip;
  std::optional<common::netShare::Announced> announced =
      state_.hostRegistry.AddShare(share, state_.HostIp());
  if (!announced) {
    lookUp(ip);
    return;
  }
  if (!announced->taken) return;  // the host lists as many shares as it may
  common::DownLoadHistory history;
  history.Title = share.Title;
  history.Ip = share.Ip;
  history.Ext = share.Ext;
  history.Size = share.Size;
  history.Share = std::move(share);
  state_.Emit(protocol::kEventNewShare, nlohmann::ordered_json(history));
  state_.Emit(protocol::kEventNewShareCount,
              HostSummaryJson(Summary(ip, announced->nick, announced->shareCount)));
}

void MessageHandler::shareRemoved(const std::string& ip, int64_t shareId) {
  if (base::Error error = state_.hostRegistry.Del(shareId, ip)) {
    platform::LogError(std::string(kLogDelShareFailed) + error.text());
    // A host we have no entry for (missed its join, or dropped it) is asked for its record.
    if (error.kind() == base::ErrorKind::kNotFound) lookUp(ip);
    return;
  }
  state_.hostRegistry.Touch(ip);
  state_.Emit(protocol::kEventDelShare, nlohmann::ordered_json(common::DelShare{ip, shareId}));
}

void MessageHandler::nickChanged(const std::string& ip, std::string nick) {
  if (state_.hostRegistry.SetNick(ip, nick) == common::netShare::Renamed::kNoHost) {
    lookUp(ip);  // its record carries the new name
    return;
  }
  state_.Emit(protocol::kEventEditHostName,
              nlohmann::ordered_json(common::EditHostName{ip, std::move(nick)}));
}

}  // namespace lanNet
