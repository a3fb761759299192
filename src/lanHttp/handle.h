// The handlers of the peer API (port 35286) and the reply operations they share.
//
// One Handle serves every route on every worker thread; it keeps no per-request state, and the
// only shared state its handlers change is the host registry, always under the registry's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "common/process_state.h"
#include "common/records.h"
#include "http/message.h"
#include "lanHttp/signing.h"

namespace lanHttp {

// A message of a reply's envelope: the text ("msg", exactly as peers and phone pages have
// always read it) and its stable name ("msgCode"), by which a page words it in another
// language.
struct PeerMessage {
  std::string_view text;
  std::string_view code;
};

// Reply of a sync whose body is not a host record.
inline constexpr PeerMessage kBadParameter{"参数错误。", "bad_parameter"};
// Reply of a sync that finds the budget of records in flight (kMaxRecordBytesInFlight) taken.
inline constexpr PeerMessage kBusy{"主机繁忙，请稍后再试。", "busy"};
// Body of every reply to a path (or method) that has no route.
inline constexpr std::string_view kNotFoundBody = "404 page not found";
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// The sender of a request: the address of the connection's peer. Forwarding headers
// (X-Forwarded-For, X-Real-IP), which a client can send itself, are never consulted. An IPv4
// peer seen through an IPv6 socket ("::ffff:a.b.c.d") is reduced to its dotted IPv4 text,
// the form every host key has.
std::string ClientAddress(const http::Request& request);

// Orders dotted IPv4 texts by their numeric value (10.0.0.9 before 10.0.0.10). Texts that
// are not IPv4 addresses come after all addresses, in byte order.
bool AddressLess(std::string_view a, std::string_view b);

class Handle {
 public:
  // `state` must outlive the Handle.
  Handle(std::string runPath, common::ProcessState& state);

  // The program's folder; the upload handler finds the share folder and the disk from it.
  const std::string RunPath;

  // How the request's Origin is treated: an allowed origin is the phone page of this host
  // (any of its own addresses) or of a host in the registry, or the desktop page of a browser
  // on one of them.
  CallerOrigin Caller(const http::Request& request) const;

  // Reply operations. Each adds the cross-origin headers for the request's caller first; the
  // reply is complete after it.
  //
  // Status 200 with the envelope {code, msg[, msgCode], data[, total]} as JSON; the outcome is
  // in "code". A success carries the empty message.
  void JsonResult(const http::Request& request, http::Response& response, int32_t code,
                  PeerMessage message = {}, nlohmann::ordered_json data = nullptr,
                  std::optional<int64_t> total = std::nullopt) const;
  // That status with an empty body.
  void Status(const http::Request& request, http::Response& response, int status) const;
  // Status 500 with an empty body; the error goes to the request log line, never to the peer.
  void AbortWithError(const http::Request& request, http::Response& response,
                      const base::Error& error) const;

  // POST "/host": every known host, this one included, with its shares, as
  // {"code":0,"msg":"","data":{"host":{address: HostData, ...}}} with the addresses in
  // AddressLess order.
  void GetHostShareList(const http::Request& request, http::Response& response) const;
  // POST "/share/sync" (a streaming route): a peer's own host record, received under the
  // budget of records in flight; the reply is this host's record. Null when the request is
  // refused before its body (the reply is then written).
  std::unique_ptr<http::RequestBodySink> BeginSync(const http::Request& request,
                                                   http::Response& response) const;
  // The same for a request whose body is whole in Request::body.
  void Sync(const http::Request& request, http::Response& response) const;
  // The CORS fields for this caller (none for a page it refuses).
  void AddCors(const http::Request& request, http::Response& response) const;

 private:
  common::ProcessState& state_;
};

}  // namespace lanHttp
