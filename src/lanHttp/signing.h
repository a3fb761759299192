// Request signing and admission for the peer API (port 35286), and the cross-origin headers
// that let the phone page (served from port 35287) call it.
//
// A request carries "kivra-client-time" (decimal Unix seconds) and "sign" = lower-case hex
// MD5(time text followed by the signing key). The server admits it while the time is no older
// than the window (300 s, or 1800 s for the phone page, which marks itself "kivra-client: h5"
// and reuses the pair from its QR link). A time in the future is never too new.
//
// Pure functions of their arguments: no sockets, no HTTP library, no state, no lock; callable
// from any number of threads. The signing key (17 ASCII characters, a setting) is always passed
// in and never logged or returned.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanHttp {

inline constexpr int64_t kPeerWindowSeconds = 300;
inline constexpr int64_t kPhoneWindowSeconds = 1800;
inline constexpr int kRejectStatus = 401;  // every admission failure; empty body, no CORS headers
inline constexpr int kPreflightStatus = 200;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The two signing headers for a request sent at `now` (Unix seconds): exactly "sign" and
// "kivra-client-time", never "kivra-client".
std::map<std::string, std::string> SignHttpHeader(std::string_view signKey, int64_t now);
// The same, stamped with the system clock (fraction of the second dropped).
std::map<std::string, std::string> SignHttpHeader(std::string_view signKey);

// The signing values of one request; a missing header is empty text.
struct AuthHeaders {
  std::string sign;
  std::string clientTime;
  std::string client;
};
// Picks the three values out of a header list, matching names without regard to case (first
// occurrence wins, as HTTP libraries read a single-valued header).
AuthHeaders ReadAuthHeaders(const HeaderList& headers);

// The client time of a "kivra-client-time" value: the whole text must be [+|-]digits with an
// optional "." and at least one digit after it; the fraction is dropped; the integer part must
// fit in 64 bits. Anything else (empty, spaces, exponents, "5.", ".5") is nullopt.
std::optional<int64_t> ParseClientTime(std::string_view text);

enum class AuthFailure {
  kNone,
  kBadTime,  // missing or unconvertible "kivra-client-time"
  kTooOld,   // older than the window
  kBadSign,  // missing or wrong "sign" (upper-case hex is wrong)
};

struct AuthDecision {
  AuthFailure failure = AuthFailure::kNone;
  bool admitted() const { return failure == AuthFailure::kNone; }
  // The reply when refused: this status, an empty body, nothing else runs. 0 when admitted.
  int status() const { return admitted() ? 0 : kRejectStatus; }
};

// The admission step for a request arriving at `now` (Unix seconds).
AuthDecision headAuth(const AuthHeaders& headers, int64_t now, std::string_view signKey);

// The four cross-origin reply headers, with their exact values, in the order they are set.
const HeaderList& CorsHeaders();
// Adds the cross-origin headers to a reply's header list.
void SetHeaderCors(HeaderList& replyHeaders);

// The preflight step. Answered when the method, upper-cased, is "OPTIONS" (any path, before
// admission): status 200, the cross-origin headers, an empty body, nothing else runs.
// Otherwise the request passes on untouched (no header added).
struct Preflight {
  bool answered = false;
  int status = 0;
  HeaderList headers;
};
Preflight cors(std::string_view method);

}  // namespace lanHttp
