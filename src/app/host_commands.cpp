/*
 * Implements the page's host commands: listing peers and their shares from the host registry,
 * joining the group, syncing one host by address, remembering a capped list of addresses in the
 * store settings, renaming this host and building signed links a phone can open. Live state comes
 * from app_.state() (registry, this host's IP, events), and stored lists come from StoredSettings.
 * Network work goes through the announcer, hostSync and hostExchange in app_.options(), and each
 * of these may be absent. Register wraps each method as a JSON bridge command: it reads arguments
 * with ReadArgs and passes errors back unchanged.
 */
#include "app/host_commands.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/command_args.h"
#include "app/share_page.h"
#include "common/limits.h"
#include "common/matching.h"
#include "common/records_json.h"
#include "lanHttp/signing.h"
#include "lanNet/announcer.h"
#include "lanNet/messages.h"
#include "platform/log.h"
#include "protocol/protocol.h"
#include "sqlite/settings.h"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// An empty array or object becomes JSON null, so GetHostList with no hosts answers null rather
// than [].
Json NullOr(const Json& value) {
  return value.empty() ? Json() : value;
}

// Each decoded code point is checked against the Unicode white-space set (tab through carriage
// return, NEL, no-break and ideographic spaces and others). Empty text passes, because all_of is
// true on nothing.
bool WhiteSpaceOnly(std::string_view text) {
  const std::u32string decoded = common::DecodeUtf8(text);
  return std::all_of(decoded.begin(), decoded.end(), [](char32_t c) {
    return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  });
}

// `text` with every byte but the unreserved ones (letters, digits, "-._~") written as %XX, as
// a browser's encodeURIComponent does for the values of a link.
std::string PercentEncoded(std::string_view text) {
  // Each byte is encoded on its own, so multi-byte UTF-8 characters give several escapes. Example:
  // "a b/" becomes "a%20b%2F", and the byte 0xE4 becomes "%E4" from its high nibble E and low
  // nibble 4.
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string ValueOf(const std::map<std::string, std::string>& values, std::string_view key) {
  auto it = values.find(std::string(key));
  // A missing key gives an empty string, so the link carries an empty parameter instead of
  // failing.
  return it == values.end() ? "" : it->second;
}

}  // namespace

std::string PhoneLink(std::string_view ip, const std::map<std::string, std::string>& sign) {
  return "http://" + std::string(ip) + ":" + std::to_string(protocol::kPagePort) +
         std::string(protocol::kPhonePageRoute) + "?" + std::string(protocol::kParamPhoneSign) +
         "=" + PercentEncoded(ValueOf(sign, protocol::kHeaderSign)) + "&" +
         std::string(protocol::kParamPhoneTime) + "=" +
         PercentEncoded(ValueOf(sign, protocol::kHeaderClientTime));
}

bool IsPhoneReachable(std::string_view ip) {
  // The unspecified address and the 127.x loopback range are refused, since a phone elsewhere on
  // the network cannot reach them.
  return IsDottedIpv4(ip) && ip != "0.0.0.0" && !ip.starts_with("127.");
}

bool IsDottedIpv4(std::string_view text) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    // When find returns npos, min clamps it to the end of the text, so the last part runs to the
    // end.
    const size_t end = std::min(text.find('.', pos), text.size());
    const std::string_view part = text.substr(pos, end - pos);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    // Parts have at most three digits, so value never exceeds 999 and cannot overflow.
    if (value > 255) return false;
    ++parts;
    if (end == text.size()) break;
    pos = end + 1;
  }
  return parts == 4;
}

std::vector<std::map<std::string, std::string>> HostCommands::GetHostList(
    const std::string& searchText) const {
  std::vector<std::map<std::string, std::string>> hosts;
  for (const common::HostList& host : app_.state().hostRegistry.LikeNick(searchText))
    hosts.push_back(
        {{"ip", host.Ip}, {"nick", host.Nick}, {"shareCount", std::to_string(host.ShareCount)}});
  return hosts;
}

common::DownLoadHistoryList HostCommands::GetHostShareList(const std::string& title,
                                                           const std::vector<std::string>& exts,
                                                           int64_t pageSize,
                                                           int64_t pageIndex) const {
  // The shares of every host except this one, keeping only the listed extensions when there
  // is a list.
  std::vector<common::Share> shares = app_.state().hostRegistry.OtherHostsShares(
      app_.state().HostIp(),
      [&](const common::Share& share) { return exts.empty() || HasListedExt(share, exts); });
  // A blank or white-space-only title skips title matching.
  if (!WhiteSpaceOnly(title)) shares = common::Like(std::move(shares), title);
  return SharePage(shares, pageSize, pageIndex, app_.store());
}

base::Error HostCommands::SyncHost() const {
  base::Error error;
  if (lanNet::Announcer* announcer = app_.options().announcer) error = announcer->JoinGroup();
  // The pause always happens, even when there is no announcer or the join failed; the join error
  // is returned after it.
  std::this_thread::sleep_for(joinPause_);
  return error;
}

base::Error HostCommands::SyncHostShare(const std::string& ip) const {
  // Syncing this host's own IP succeeds without doing anything.
  if (ip == app_.state().HostIp()) return {};
  base::Error error;
  if (!IsDottedIpv4(ip)) {
    error = base::Error(base::ErrorKind::kInvalid, std::string(kBadHostAddress));
  } else if (lanNet::HostSync* sync = app_.options().hostSync) {
    // A successful sync tells the page through a host-join event. Every failure below is logged
    // and also returned.
    base::Result<lanNet::HostSummary> summary = sync->SyncNewHost(ip);
    if (summary.ok()) {
      app_.state().Emit(protocol::kEventHostJoinGroup, lanNet::HostSummaryJson(summary.value()));
      return {};
    }
    error = summary.error();
  } else {
    error = base::Error(std::string(kNoHostSync));
  }
  platform::LogError(std::string(kLogHostSyncFailed) + error.text());
  return error;
}

base::Error HostCommands::AddHost(const std::string& ip) const {
  if (base::Error error = SyncHostShare(ip)) return error;
  // An address is remembered only after a successful sync, and this host's own IP never is.
  if (ip != app_.state().HostIp()) Remember(ip);
  return {};
}

std::vector<std::string> HostCommands::GetRememberedHosts() const {
  return sqlite::StoredSettings(app_.store()).Get(sqlite::setting::kRememberedHosts, {});
}

void HostCommands::Remember(const std::string& ip) const {
  base::Error error = sqlite::StoredSettings(app_.store())
                          .Update(sqlite::setting::kRememberedHosts, [&ip](auto& hosts) {
                            // A duplicate keeps its first place. Past the cap, the oldest entries
                            // at the front are dropped. Example with a cap of 3: [a,b,c] plus d
                            // becomes [b,c,d].
                            if (std::find(hosts.begin(), hosts.end(), ip) != hosts.end()) return;
                            hosts.push_back(ip);
                            if (hosts.size() > kMaxRememberedHosts)
                              hosts.erase(hosts.begin(), hosts.end() - kMaxRememberedHosts);
                          });
  // A storing failure is only logged, so AddHost still succeeds.
  if (error) platform::LogError(std::string(kLogRememberFailed) + error.text());
}

base::Error HostCommands::ForgetHost(const std::string& ip) const {
  if (!IsDottedIpv4(ip))
    return base::Error(base::ErrorKind::kInvalid, std::string(kBadHostAddress));
  // Erasing an address that is not in the list is not an error.
  if (base::Error error = sqlite::StoredSettings(app_.store())
                              .Update(sqlite::setting::kRememberedHosts,
                                      [&ip](auto& hosts) { std::erase(hosts, ip); }))
    return error;
  common::ProcessState& state = app_.state();
  // The host leaves the registry, and the page hears of it, only when the registry knows it and it
  // is not this host.
  if (ip != state.HostIp() && state.hostRegistry.GetHost(ip)) {
    state.hostRegistry.DelHost(ip);
    state.Emit(protocol::kEventHostLeaveGroup, ip);
  }
  return {};
}

void HostCommands::SyncRememberedHosts() const {
  lanNet::HostExchange* exchange = app_.options().hostExchange;
  if (!exchange) return;
  // The callback copies ip and holds a plain pointer to the state, so it does not rely on the loop
  // variable.
  common::ProcessState* state = &app_.state();
  for (const std::string& ip : GetRememberedHosts()) {
    if (!IsDottedIpv4(ip) || ip == state->HostIp()) continue;
    exchange->ExchangeWith(ip, [state, ip](base::Result<lanNet::HostSummary> summary) {
      if (summary.ok())
        state->Emit(protocol::kEventHostJoinGroup, lanNet::HostSummaryJson(summary.value()));
      else
        platform::LogError(std::string(kLogHostSyncFailed) + ip + "：" + summary.error().text());
    });
  }
}

base::Error HostCommands::EditHostName(const std::string& name) const {
  if (name.empty()) return base::Error(base::ErrorKind::kInvalid, std::string(kEmptyHostName));
  // Checked before the registry takes the name: once it is there, this host's record is one
  // its peers refuse as a whole.
  if (name.size() > common::kMaxNickBytes)
    return base::Error(base::ErrorKind::kInvalid, std::string(kHostNameTooLong));
  common::ProcessState& state = app_.state();
  const std::string hostIp = state.HostIp();
  // Compared and set in one step, so two renames at once cannot both see the old name.
  switch (state.hostRegistry.SetNick(hostIp, name)) {
    case common::netShare::Renamed::kNoHost:
      return base::Error(std::string(kNoLocalHost));
    case common::netShare::Renamed::kSame:
      return {};
    case common::netShare::Renamed::kChanged:
      break;
  }
  // The process state, the store and the announcer are updated only when the registry name
  // actually changed. A storing failure is only logged; the announcer's error is what the command
  // returns.
  state.SetNick(name);
  if (base::Error error = app_.store().SetNick(name))
    platform::LogError(std::string(kLogRenameStoreFailed) + error.text());
  if (lanNet::Announcer* announcer = app_.options().announcer) return announcer->EditHostName(name);
  return {};
}

std::map<std::string, std::string> HostCommands::GetLocalInfo() const {
  common::ProcessState& state = app_.state();
  const std::string hostIp = state.HostIp();
  // The share count is read from the registry rather than from the profile.
  const size_t shareCount = state.hostRegistry.ShareCount(hostIp);
  return {{"nick", state.LocalProfile().Nick},
          {"ip", hostIp},
          {"shareCount", std::to_string(shareCount)}};
}

std::string HostCommands::GetLocalIp() const {
  return app_.state().HostIp();
}

std::map<std::string, std::string> HostCommands::GetHttpSign() const {
  return lanHttp::SignHttpHeader(app_.options().signKey);
}

base::Result<std::string> HostCommands::GetPhoneLink() const {
  const std::string ip = app_.state().HostIp();
  // Fails with kUnreachable when this host's IP is unspecified, loopback or not a dotted IPv4
  // address.
  if (!IsPhoneReachable(ip))
    return base::Error(base::ErrorKind::kUnreachable, std::string(kNoPhoneAddress));
  return PhoneLink(ip, GetHttpSign());
}

base::Result<nlohmann::ordered_json> HostCommands::GetPhoneLinks() const {
  const std::string hostIp = app_.state().HostIp();
  std::vector<common::LanAddress> addresses = app_.state().LanAddresses();
  auto named = std::find_if(addresses.begin(), addresses.end(),
                            [&hostIp](const common::LanAddress& a) { return a.ip == hostIp; });
  if (named != addresses.end()) {
    std::rotate(addresses.begin(), named, named + 1);
  } else if (addresses.empty()) {
    // With no adapters known, the host IP is used under an empty adapter name. When adapters exist
    // but none matches, the host IP is not added.
    addresses.push_back({"", hostIp});
  }
  // All the links carry the same signature, computed once.
  const std::map<std::string, std::string> sign = GetHttpSign();
  Json links = Json::array();
  for (const common::LanAddress& address : addresses)
    if (IsPhoneReachable(address.ip))
      links.push_back({{"adapter", address.adapter},
                       {"ip", address.ip},
                       {"link", PhoneLink(address.ip, sign)}});
  if (links.empty())
    return base::Error(base::ErrorKind::kUnreachable, std::string(kNoPhoneAddress));
  return links;
}

void HostCommands::Register(CommandRegistry& bridge) {
  bridge.RegisterCommand("GetHostList", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::string>(args);
    if (!read.ok()) return read.error();
    Json hosts = Json::array();
    for (const auto& host : GetHostList(std::get<0>(read.value())))
      hosts.push_back(lanNet::HostSummaryJson(host));
    return NullOr(hosts);
  });
  bridge.RegisterCommand("GetHostShareList", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::string, std::vector<std::string>, int64_t, int64_t>(args);
    if (!read.ok()) return read.error();
    const auto& [title, exts, pageSize, pageIndex] = read.value();
    return Json(GetHostShareList(title, exts, pageSize, pageIndex));
  });
  bridge.RegisterCommand(
      "SyncHost", [this](const Json&) -> base::Result<Json> { return ErrorOnly(SyncHost()); });
  bridge.RegisterCommand("SyncHostShare", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::string>(args);
    if (!read.ok()) return read.error();
    return ErrorOnly(SyncHostShare(std::get<0>(read.value())));
  });
  bridge.RegisterCommand("AddHost", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::string>(args);
    if (!read.ok()) return read.error();
    return ErrorOnly(AddHost(std::get<0>(read.value())));
  });
  bridge.RegisterCommand("GetRememberedHosts", [this](const Json&) -> base::Result<Json> {
    return Json(GetRememberedHosts());
  });
  bridge.RegisterCommand("ForgetHost", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::string>(args);
    if (!read.ok()) return read.error();
    return ErrorOnly(ForgetHost(std::get<0>(read.value())));
  });
  bridge.RegisterCommand("EditHostName", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::string>(args);
    if (!read.ok()) return read.error();
    return ErrorOnly(EditHostName(std::get<0>(read.value())));
  });
  bridge.RegisterCommand("GetLocalInfo", [this](const Json&) -> base::Result<Json> {
    const auto info = GetLocalInfo();
    Json out = Json::object();
    // GetLocalInfo always fills these three keys, and ordered_json keeps them in this order.
    for (const char* key : {"nick", "ip", "shareCount"}) out[key] = info.at(key);
    return out;
  });
  bridge.RegisterCommand("GetLocalIp",
                         [this](const Json&) -> base::Result<Json> { return Json(GetLocalIp()); });
  bridge.RegisterCommand("GetHttpSign", [this](const Json&) -> base::Result<Json> {
    const auto sign = GetHttpSign();
    Json out = Json::object();
    // at() throws when SignHttpHeader leaves out either header, so both must be present.
    for (std::string_view key : {protocol::kHeaderSign, protocol::kHeaderClientTime})
      out[std::string(key)] = sign.at(std::string(key));
    return out;
  });
  bridge.RegisterCommand("GetPhoneLinks",
                         [this](const Json&) -> base::Result<Json> { return GetPhoneLinks(); });
  bridge.RegisterCommand("GetPhoneLink", [this](const Json&) -> base::Result<Json> {
    auto link = GetPhoneLink();
    if (!link.ok()) return link.error();
    return Json(link.value());
  });
}

}  // namespace app
