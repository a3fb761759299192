#include "lanHttp/handle.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "common/peer_view.h"
#include "common/records_json.h"
#include "lanHttp/signing.h"
#include "protocol/protocol.h"

namespace lanHttp {

namespace {

// The numeric value of a dotted IPv4 text, or nullopt.
std::optional<uint32_t> Ipv4Value(std::string_view text) {
  const std::string copy(text);
  in_addr address{};
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

}  // namespace

std::string ClientAddress(const http::Request& request) {
  constexpr std::string_view kMappedPrefix = "::ffff:";
  std::string_view address = request.remoteAddress;
  if (address.size() > kMappedPrefix.size() &&
      strncasecmp(address.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0 &&
      Ipv4Value(address.substr(kMappedPrefix.size())))
    address.remove_prefix(kMappedPrefix.size());
  return std::string(address);
}

bool AddressLess(std::string_view a, std::string_view b) {
  const auto x = Ipv4Value(a), y = Ipv4Value(b);
  if (x && y) return *x != *y ? *x < *y : a < b;
  if (x || y) return x.has_value();
  return a < b;
}

nlohmann::ordered_json HostsJson(const common::HostMap& hosts) {
  std::vector<const common::HostMap::value_type*> order;
  order.reserve(hosts.size());
  for (const auto& entry : hosts) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return AddressLess(a->first, b->first); });

  nlohmann::ordered_json byAddress = nlohmann::ordered_json::object();
  for (const auto* entry : order) byAddress[entry->first] = nlohmann::ordered_json(entry->second);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["host"] = std::move(byAddress);
  return j;
}

Handle::Handle(std::string runPath, common::ProcessState& state)
    : RunPath(std::move(runPath)), state_(state) {}

CallerOrigin Handle::Caller(const http::Request& request) const {
  return JudgeOrigin(request.headers, ClientAddress(request), [this](std::string_view address) {
    return state_.IsOwnAddress(address) || state_.hostRegistry.HasHost(std::string(address));
  });
}

void Handle::JsonResult(const http::Request& request, http::Response& response, int32_t code,
                        std::string message, nlohmann::ordered_json data,
                        std::optional<int64_t> total) const {
  AddCors(request, response);
  common::JsonResultData envelope;
  envelope.Code = code;
  envelope.Msg = std::move(message);
  envelope.Data = std::move(data);
  envelope.Total = total;
  response.status = 200;
  response.SetContent(common::ToJsonText(envelope), std::string(kJsonContentType));
}

void Handle::Status(const http::Request& request, http::Response& response, int status) const {
  AddCors(request, response);
  response.status = status;
  response.body.clear();
}

void Handle::AbortWithError(const http::Request& request, http::Response& response,
                            const base::Error& error) const {
  Status(request, response, 500);
  response.error = error.text();
}

void Handle::AddCors(const http::Request& request, http::Response& response) const {
  for (auto& [name, value] : CorsHeaders(Caller(request)))
    response.SetHeader(name, std::move(value));
}

void Handle::GetHostShareList(const http::Request& request, http::Response& response) const {
  // Local paths stay on their computers: peers and phones get the shares without them.
  JsonResult(request, response, 0, "", HostsJson(common::ForPeers(state_.hostRegistry.Snapshot())));
}

void Handle::Sync(const http::Request& request, http::Response& response) const {
  auto record = common::FromJsonText<common::HostData>(request.body);
  if (!record.ok()) {
    JsonResult(request, response, 1, std::string(kBadParameter));
    return;
  }
  // The record is filed under the address the connection came from, as the caller files our
  // answer under the address it called: a body cannot place itself under another host's key.
  const std::string sender = ClientAddress(request);
  const std::string ownIp = state_.HostIp();
  // A record from this host itself (any of its own addresses, loopback included) changes
  // nothing: this host's entry is its own to keep.
  if (!state_.IsOwnAddress(sender)) {
    // PutHost sets the record's ip fields to `sender` and keeps the registry within its host cap.
    common::netShare::Stored stored =
        state_.hostRegistry.PutHost(sender, std::move(record).value(), ownIp);
    state_.Emit(
        protocol::kEventFindHost,
        {{"ip", sender}, {"nick", stored.nick}, {"shareCount", std::to_string(stored.shareCount)}});
  }

  const std::optional<common::HostData> own = state_.hostRegistry.GetHost(ownIp);
  JsonResult(request, response, 0, "",
             own ? nlohmann::ordered_json(common::ForPeers(*own)) : nlohmann::ordered_json());
}

}  // namespace lanHttp
