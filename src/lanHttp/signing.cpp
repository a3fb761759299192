#include "lanHttp/signing.h"

#include <openssl/crypto.h>

#include <iterator>
#include <limits>

#include "common/integer.h"
#include "common/util.h"
#include "platform/clock.h"
#include "protocol/protocol.h"

namespace lanHttp {

namespace {

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The signature is always computed over the canonical decimal text of the time, so "+017.5"
// and "17" sign alike.
std::string Signature(int64_t clientTime, std::string_view signKey) {
  std::string input = std::to_string(clientTime);
  input.append(signKey);
  std::string sign = common::GetMD5Encode(input);
  OPENSSL_cleanse(input.data(), input.size());  // the buffer held the key
  return sign;
}

// Equal texts, in time that does not depend on where they differ (the length is public: 32).
// An empty expectation means MD5 was unavailable: nothing matches it, not even an empty header.
bool SameSignature(std::string_view given, std::string_view expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

std::map<std::string, std::string> SignHttpHeader(std::string_view signKey, int64_t now) {
  return {{std::string(protocol::kHeaderSign), Signature(now, signKey)},
          {std::string(protocol::kHeaderClientTime), std::to_string(now)}};
}

std::map<std::string, std::string> SignHttpHeader(std::string_view signKey) {
  return SignHttpHeader(signKey, platform::UnixNow());
}

AuthHeaders ReadAuthHeaders(const HeaderList& headers) {
  AuthHeaders out;
  bool haveSign = false, haveTime = false, haveClient = false;
  for (const auto& [name, value] : headers) {
    if (!haveSign && EqualsIgnoreCase(name, protocol::kHeaderSign)) {
      out.sign = value;
      haveSign = true;
    } else if (!haveTime && EqualsIgnoreCase(name, protocol::kHeaderClientTime)) {
      out.clientTime = value;
      haveTime = true;
    } else if (!haveClient && EqualsIgnoreCase(name, protocol::kHeaderClient)) {
      out.client = value;
      haveClient = true;
    }
  }
  return out;
}

std::optional<int64_t> ParseClientTime(std::string_view text) {
  std::string_view whole = text;
  if (const size_t point = text.find('.'); point != std::string_view::npos) {
    if (!AllDigits(text.substr(point + 1))) return std::nullopt;
    whole = text.substr(0, point);
  }
  return common::ParseInteger<int64_t>(whole);
}

AuthDecision headAuth(const AuthHeaders& headers, int64_t now, std::string_view signKey) {
  const std::optional<int64_t> clientTime = ParseClientTime(headers.clientTime);
  if (!clientTime) return {AuthFailure::kBadTime};

  const int64_t window =
      headers.client == protocol::kPhoneClient ? kPhoneWindowSeconds : kPeerWindowSeconds;
  // The same window on both sides of now; saturated at the ends of the range.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t oldest = now < kMin + window ? kMin : now - window;
  const int64_t newest = now > kMax - window ? kMax : now + window;
  if (*clientTime < oldest) return {AuthFailure::kTooOld};
  if (*clientTime > newest) return {AuthFailure::kTooNew};

  if (!SameSignature(headers.sign, Signature(*clientTime, signKey))) return {AuthFailure::kBadSign};
  return {AuthFailure::kNone};
}

std::optional<std::string_view> PhonePageAddress(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  static const std::string kPortSuffix = ":" + std::to_string(protocol::kPagePort);
  if (!origin.starts_with(kScheme) || !origin.ends_with(kPortSuffix)) return std::nullopt;
  const std::string_view address =
      origin.substr(kScheme.size(), origin.size() - kScheme.size() - kPortSuffix.size());
  // A host, not a path, user part or second port: what is left must be a bare address.
  if (address.empty() || address.find_first_of("/@:?#[] ") != std::string_view::npos)
    return std::nullopt;
  return address;
}

bool IsLoopbackPage(std::string_view origin) {
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (!origin.starts_with(kLoopback)) return false;
  const std::string_view port = origin.substr(kLoopback.size());
  return port.size() <= 5 && AllDigits(port);
}

CallerOrigin JudgeOrigin(const HeaderList& requestHeaders, std::string_view sender,
                         const std::function<bool(std::string_view)>& isKnownAddress) {
  for (const auto& [name, value] : requestHeaders) {
    if (!EqualsIgnoreCase(name, "Origin")) continue;
    const std::optional<std::string_view> address = PhonePageAddress(value);
    // A loopback origin cannot be told apart by its address: what vouches for it is the
    // computer the browser runs on.
    const bool allowed =
        address ? isKnownAddress(*address) : IsLoopbackPage(value) && isKnownAddress(sender);
    if (allowed) return {CallerOrigin::Kind::kAllowed, value};
    return {CallerOrigin::Kind::kRefused, {}};
  }
  return {};
}

const HeaderList& CorsHeaders() {
  // The signing headers, then those of JSON bodies and uploads.
  static const std::string names =
      std::string(protocol::kHeaderSign) + "," + std::string(protocol::kHeaderClientTime) + "," +
      std::string(protocol::kHeaderClient) + ",Content-Type,content-type,Content-Disposition";
  static const HeaderList headers = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", names},
      // The leading comma is part of the value peers and pages have always received.
      {"Access-Control-Expose-Headers", "," + names},
      {"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS,UPDATE"},
  };
  return headers;
}

HeaderList CorsHeaders(const CallerOrigin& caller) {
  switch (caller.kind) {
    case CallerOrigin::Kind::kNone:
      return CorsHeaders();
    case CallerOrigin::Kind::kAllowed: {
      HeaderList headers = CorsHeaders();
      headers.front().second = caller.origin;
      headers.insert(headers.begin() + 1, {"Vary", "Origin"});
      return headers;
    }
    case CallerOrigin::Kind::kRefused:
      break;
  }
  return {{"Vary", "Origin"}};
}

void SetHeaderCors(HeaderList& replyHeaders, const CallerOrigin& caller) {
  HeaderList cors = CorsHeaders(caller);
  replyHeaders.insert(replyHeaders.end(), std::make_move_iterator(cors.begin()),
                      std::make_move_iterator(cors.end()));
}

Preflight cors(std::string_view method, const HeaderList& requestHeaders,
               const CallerOrigin& caller) {
  if (!EqualsIgnoreCase(method, "OPTIONS")) return {};
  Preflight reply{true, kPreflightStatus, {}};
  SetHeaderCors(reply.headers, caller);
  if (caller.kind != CallerOrigin::Kind::kAllowed) return reply;
  // A page on a public address asking for one on the LAN: Chromium's private network access
  // check wants this answer before it sends the request.
  for (const auto& [name, value] : requestHeaders) {
    if (EqualsIgnoreCase(name, "Access-Control-Request-Private-Network")) {
      if (EqualsIgnoreCase(value, "true"))
        reply.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
      break;
    }
  }
  return reply;
}

}  // namespace lanHttp
