// Request signing and admission for the peer API (port 35286), and the cross-origin headers
// that let the phone page (served from port 35287) call it.
//
// A request carries "kivra-client-time" (decimal Unix seconds) and "sign" = lower-case hex
// MD5(time text followed by the signing key). The server admits it while the time is within
// the window of its own clock, behind or ahead (300 s, or 1800 s for the phone page, which
// marks itself "kivra-client: h5" and reuses the pair from its QR link). The key is built into
// every copy, so the window is what keeps a signature seen on the wire from being replayed
// for long.
//
// Browsers may read the API's replies only from the phone page of a known host: its Origin
// "http://ADDRESS:35287" must name one of this host's addresses or a registry key; or from the
// desktop page ("http://127.0.0.1:PORT") of a browser on a known host. Any other
// Origin gets no cross-origin headers, so the browser withholds the reply from the page that
// asked. Requests without an Origin (peers, the command line, curl) are not browsers' and keep
// the headers they always had.
//
// Pure functions of their arguments: no sockets, no HTTP library, no state, no lock; callable
// from any number of threads. The signing key (17 ASCII characters, a setting) is always passed
// in and never logged or returned.
#pragma once

#include <cstdint>
#include <functional>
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
  kTooNew,   // further ahead than the window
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

// Where a request comes from, as far as its cross-origin headers go.
struct CallerOrigin {
  enum class Kind {
    kNone,     // no "Origin" header: not a browser's cross-origin request
    kAllowed,  // the phone page of a known host
    kRefused,  // any other origin, "null" included
  };
  Kind kind = Kind::kNone;
  std::string origin;  // kAllowed: the Origin value, echoed in the reply
};

// The address in a phone page's origin "http://ADDRESS:35287", exactly as a browser writes an
// origin (lower-case scheme, the port written out, no path); nullopt for any other text.
std::optional<std::string_view> PhonePageAddress(std::string_view origin);

// Whether an origin is a page served on the loopback of the browser's own computer,
// "http://127.0.0.1:PORT": the desktop page, which sends files to other computers from there.
bool IsLoopbackPage(std::string_view origin);

// Judges the request's first "Origin" header (name matched without regard to case). Allowed:
// the phone page of a known address, or a loopback page (the desktop page) in a browser whose
// computer, `sender` (the connection's address), is known. `isKnownAddress` tells whether an
// address is one of this host's or a registry key.
CallerOrigin JudgeOrigin(const HeaderList& requestHeaders, std::string_view sender,
                         const std::function<bool(std::string_view)>& isKnownAddress);

// The four cross-origin reply headers a request without an Origin gets, with their exact
// values, in the order they are set.
const HeaderList& CorsHeaders();
// The cross-origin reply headers for a caller: without an Origin the four above; for an
// allowed origin the same with the origin echoed and "Vary: Origin" after it; for a refused
// one only "Vary: Origin" (the reply depends on the Origin; nothing lets the page read it).
HeaderList CorsHeaders(const CallerOrigin& caller);
// Adds the cross-origin headers for that caller to a reply's header list.
void SetHeaderCors(HeaderList& replyHeaders, const CallerOrigin& caller);

// The preflight step. Answered when the method, upper-cased, is "OPTIONS" (any path, before
// admission): status 200, the caller's cross-origin headers, an empty body, nothing else runs.
// An allowed origin that asks for the private network ("Access-Control-Request-Private-Network")
// is also told "Access-Control-Allow-Private-Network: true"; no other caller is.
// Otherwise the request passes on untouched (no header added).
struct Preflight {
  bool answered = false;
  int status = 0;
  HeaderList headers;
};
Preflight cors(std::string_view method, const HeaderList& requestHeaders,
               const CallerOrigin& caller);

}  // namespace lanHttp
