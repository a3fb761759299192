#include "lanNet/messages.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/http_request.h"
#include "common/peer_view.h"
#include "common/records_json.h"
#include "platform/log.h"

namespace lanNet {

namespace {

common::Error Send(const common::Result<Bytes>& datagram, DatagramSender& sender) {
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

common::Error SendJoinGroup(const Encoder& encoder, DatagramSender& sender) {
  return Send(encoder.JoinGroup(), sender);
}

common::Error SendLeaveGroup(const Encoder& encoder, DatagramSender& sender) {
  return Send(encoder.LeaveGroup(), sender);
}

common::Error SendNewShare(const Encoder& encoder, DatagramSender& sender,
                           const common::Share& share) {
  return Send(encoder.NewShare(share), sender);
}

common::Error SendDelShare(const Encoder& encoder, DatagramSender& sender, int64_t shareId) {
  return Send(encoder.DelShare(shareId), sender);
}

common::Error SendEditHostName(const Encoder& encoder, DatagramSender& sender,
                               std::string_view nick) {
  return Send(encoder.EditHostName(nick), sender);
}

HttpHostSync::HttpHostSync(common::ProcessState& state, HeaderSigner signer, Options options)
    : state_(state), signer_(std::move(signer)), options_(options) {}

common::Result<HostSummary> HttpHostSync::SyncNewHost(const std::string& ip) {
  const std::string hostIp = state_.HostIp();
  std::optional<common::HostData> own;
  {
    std::lock_guard lock(state_.hostRegistry);
    auto it = state_.hostRegistry.Host.find(hostIp);
    if (it != state_.hostRegistry.Host.end() && it->second) own = *it->second;
  }
  if (!own) return common::Error(std::string(kNoOwnHostError));
  const std::string body = common::ToJsonText(common::ForPeers(*own));  // no local paths

  std::map<std::string, std::string> headers = signer_ ? signer_() : decltype(headers){};
  headers["Content-Type"] = "application/json";
  const std::string url = "http://" + ip + ":" + std::to_string(options_.port) + "/share/sync";
  common::RequestOption option;
  option.Timeout = options_.timeoutNs;
  common::Result<std::string> reply = common::HttpSingleRequest(url, "POST", headers, body, option);
  if (!reply.ok()) return reply.error();

  common::Result<common::JsonShareList> parsed =
      common::FromJsonText<common::JsonShareList>(reply.value());
  if (!parsed.ok()) return parsed.error();
  common::JsonShareList list = std::move(parsed).value();
  if (list.Code != 0) return common::Error("共享主机" + ip + "返回错误信息：" + list.Msg);

  HostSummary summary = Summary(ip, list.Data.Nick, list.Data.Share.size());
  auto entry = std::make_shared<common::HostData>(std::move(list.Data));
  {
    std::lock_guard lock(state_.hostRegistry);
    state_.hostRegistry.Host[ip] = std::move(entry);
  }
  return summary;
}

MessageHandler::MessageHandler(common::ProcessState& state, std::vector<std::string> localIps,
                               Decoder decoder, HostSync& sync)
    : state_(state), localIps_(std::move(localIps)), decoder_(std::move(decoder)), sync_(sync) {}

void MessageHandler::unPacket(const std::string& ip, std::span<const uint8_t> datagram) {
  // Own packets come back through multicast loopback. The registry address is checked too: a
  // datagram claiming it must not remove or overwrite this host's own entry.
  if (std::find(localIps_.begin(), localIps_.end(), ip) != localIps_.end()) return;
  if (ip == state_.HostIp()) return;
  // Until Init has run there is no own record to exchange; the join Init sends fills the list.
  if (state_.LocalProfile().Nick.empty()) return;

  DecodeResult decoded = decoder_.Decode(datagram);
  if (!decoded.ok()) return;
  common::Share share = std::move(decoded.packet.Share);
  share.Ip = ip;

  switch (decoded.packet.Type) {
    case kJoinGroup:
      hostJoined(ip);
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

void MessageHandler::hostJoined(const std::string& ip) {
  common::Result<HostSummary> summary = sync_.SyncNewHost(ip);
  if (!summary.ok()) {
    platform::LogError(std::string(kLogSyncFailed) + summary.error().text());
    return;
  }
  state_.Emit(kEventHostJoinGroup, HostSummaryJson(summary.value()));
}

void MessageHandler::hostLeft(const std::string& ip) {
  {
    std::lock_guard lock(state_.hostRegistry);
    state_.hostRegistry.Host.erase(ip);
  }
  state_.Emit(kEventHostLeaveGroup, ip);
}

void MessageHandler::shareAdded(common::Share share) {
  const std::string ip = share.Ip;
  std::string nick;
  size_t count = 0;
  {
    std::lock_guard lock(state_.hostRegistry);
    auto it = state_.hostRegistry.Host.find(ip);
    if (it == state_.hostRegistry.Host.end() || !it->second) return;
    common::HostData& host = *it->second;
    host.Share.push_back(share);
    nick = host.Nick;
    count = host.Share.size();
  }
  common::DownLoadHistory history;
  history.Title = share.Title;
  history.Ip = share.Ip;
  history.Ext = share.Ext;
  history.Size = share.Size;
  history.Share = std::move(share);
  state_.Emit(kEventNewShare, nlohmann::ordered_json(history));
  state_.Emit(kEventNewShareCount, HostSummaryJson(Summary(ip, nick, count)));
}

void MessageHandler::shareRemoved(const std::string& ip, int64_t shareId) {
  if (common::Error error = state_.hostRegistry.Del(shareId, ip)) {
    platform::LogError(std::string(kLogDelShareFailed) + error.text());
    return;
  }
  state_.Emit(kEventDelShare, nlohmann::ordered_json(common::DelShare{ip, shareId}));
}

void MessageHandler::nickChanged(const std::string& ip, std::string nick) {
  {
    std::lock_guard lock(state_.hostRegistry);
    auto it = state_.hostRegistry.Host.find(ip);
    if (it == state_.hostRegistry.Host.end() || !it->second) return;
    it->second->Nick = nick;
  }
  state_.Emit(kEventEditHostName,
              nlohmann::ordered_json(common::EditHostName{ip, std::move(nick)}));
}

}  // namespace lanNet
