#include "lanNet/messages.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <istream>
#include <memory>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "common/byte_budget.h"
#include "common/http_request.h"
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

bool IsOwnAddress(const std::string& ip) {
  in_addr address{};
  if (::inet_pton(AF_INET, ip.c_str(), &address) != 1) return false;
  const uint32_t host = ntohl(address.s_addr);
  if ((host >> 24) == 127 || host == 0) return true;
  base::Result<std::vector<Adapter>> adapters = ListAdapters();
  if (!adapters.ok()) return false;
  for (const Adapter& adapter : adapters.value())
    if (std::find(adapter.ipv4.begin(), adapter.ipv4.end(), ip) != adapter.ipv4.end()) return true;
  return false;
}

HttpHostSync::HttpHostSync(common::ProcessState& state, HeaderSigner signer, Options options)
    : state_(state), signer_(std::move(signer)), options_(std::move(options)) {}

base::Result<HostSummary> HttpHostSync::SyncNewHost(const std::string& ip) {
  if (options_.isOwnAddress && options_.isOwnAddress(ip))
    return base::Error(std::string(kOwnAddressError));
  const std::string hostIp = state_.HostIp();
  const std::optional<common::HostData> own = state_.hostRegistry.GetHost(hostIp);
  if (!own) return base::Error(std::string(kNoOwnHostError));
  const std::string body = common::ToJsonText(common::ForPeers(*own));  // no local paths

  std::map<std::string, std::string> headers = signer_ ? signer_() : decltype(headers){};
  headers["Content-Type"] = "application/json";
  const std::string url =
      "http://" + ip + ":" + std::to_string(options_.port) + std::string(protocol::kPathSync);
  common::RequestOption option;
  option.Timeout = options_.timeoutNs;
  option.MaxReplyBytes = options_.maxReplyBytes;
  common::JsonShareList list;
  // The reply is parsed under the budget of records in flight, taken as it arrives.
  std::optional<common::ByteBudget::Hold> room = common::RecordsInFlight().TryTake(0);
  if (!room) return base::Error(std::string(kBusyError));
  base::Error error =
      common::HttpStreamRequest(url, "POST", headers, body, option, [&](std::istream& in) {
        common::BudgetedReader reader(
            [&in](char* data, size_t capacity) -> std::optional<size_t> {
              in.read(data, static_cast<std::streamsize>(capacity));
              if (in.bad()) return std::nullopt;
              return static_cast<size_t>(in.gcount());
            },
            *room);
        std::istream budgeted(&reader);
        base::Result<nlohmann::ordered_json> document = common::ParsePeerJson(budgeted);
        if (reader.overBudget()) return base::Error(std::string(kBusyError));
        if (!document.ok()) return document.error();
        base::Result<common::JsonShareList> parsed =
            common::TakeShareList(std::move(document).value());
        if (!parsed.ok()) return parsed.error();
        list = std::move(parsed).value();
        return base::Error();
      });
  if (error) return error;
  if (list.Code != 0) return base::Error("共享主机" + ip + "返回错误信息：" + list.Msg);

  // Filed under the address called, as the peer files ours under the address we came from.
  common::netShare::Stored stored = state_.hostRegistry.PutHost(ip, std::move(list.Data), hostIp);
  // A large reply leaves its parse's memory free on this thread's arena.
  if (room->bytes() > (size_t{1} << 20)) platform::ReleaseFreeMemory();
  room.reset();
  if (!stored.kept) return base::Error("共享主机" + ip + std::string(kTooLargeError));
  return Summary(ip, stored.nick, stored.shareCount);
}

SyncQueue::SyncQueue(size_t workers, size_t capacity) : pool_(workers, capacity) {}

SyncQueue::~SyncQueue() {
  Stop();
}

bool SyncQueue::Submit(const std::string& ip, std::function<void()> exchange) {
  {
    base::MutexLock lock(mutex_);
    if (stopped_ || !busy_.insert(ip).second) return false;
  }
  const bool queued = pool_.Submit([this, ip, exchange = std::move(exchange)] {
    exchange();
    Release(ip);
  });
  if (!queued) Release(ip);
  return queued;
}

void SyncQueue::Release(const std::string& ip) {
  {
    base::MutexLock lock(mutex_);
    busy_.erase(ip);
  }
  idle_.NotifyAll();
}

void SyncQueue::WaitIdle() {
  base::MutexLock lock(mutex_);
  while (!busy_.empty()) idle_.Wait(mutex_);
}

void SyncQueue::Stop() {
  {
    base::MutexLock lock(mutex_);
    stopped_ = true;
  }
  pool_.Stop();
  {
    // Queued exchanges were dropped without running.
    base::MutexLock lock(mutex_);
    busy_.clear();
  }
  idle_.NotifyAll();
}

MessageHandler::MessageHandler(common::ProcessState& state, std::vector<std::string> localIps,
                               Decoder decoder, HostSync& sync, Options options)
    : state_(state),
      localIps_(std::move(localIps)),
      decoder_(std::move(decoder)),
      sync_(sync),
      options_(options),
      syncs_(options.syncThreads, options.syncQueue) {}

MessageHandler::~MessageHandler() {
  syncs_.Stop();
}

void MessageHandler::unPacket(const std::string& ip, std::span<const uint8_t> datagram) {
  handle(ip, decoder_.Decode(datagram));
}

void MessageHandler::unPacket(const std::string& ip, std::span<const uint8_t> datagram,
                              int64_t arrivedAt) {
  handle(ip, decoder_.Decode(datagram, arrivedAt));
}

void MessageHandler::handle(const std::string& ip, DecodeResult decoded) {
  // Own packets come back through multicast loopback. The registry address is checked too: a
  // datagram claiming it must not remove or overwrite this host's own entry.
  if (std::find(localIps_.begin(), localIps_.end(), ip) != localIps_.end()) return;
  if (ip == state_.HostIp()) return;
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
  // Dropped when an exchange with `ip` is queued or running already: its answer is as new.
  syncs_.Submit(ip, [this, ip] {
    base::Result<HostSummary> summary = sync_.SyncNewHost(ip);
    if (!summary.ok()) {
      platform::LogError(std::string(kLogSyncFailed) + summary.error().text());
      return;
    }
    state_.Emit(protocol::kEventHostJoinGroup, HostSummaryJson(summary.value()));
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
    lookUp(ip);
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
