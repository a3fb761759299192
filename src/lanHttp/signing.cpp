#include "lanHttp/signing.h"

#include <openssl/crypto.h>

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
  // Only the past is bounded: a signed time later than now passes, however far ahead.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t oldest = now < kMin + window ? kMin : now - window;
  if (*clientTime < oldest) return {AuthFailure::kTooOld};

  if (!SameSignature(headers.sign, Signature(*clientTime, signKey))) return {AuthFailure::kBadSign};
  return {AuthFailure::kNone};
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

void SetHeaderCors(HeaderList& replyHeaders) {
  const HeaderList& cors = CorsHeaders();
  replyHeaders.insert(replyHeaders.end(), cors.begin(), cors.end());
}

Preflight cors(std::string_view method) {
  if (!EqualsIgnoreCase(method, "OPTIONS")) return {};
  Preflight reply{true, kPreflightStatus, {}};
  SetHeaderCors(reply.headers);
  return reply;
}

}  // namespace lanHttp
