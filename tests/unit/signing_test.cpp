/*
 * Tests request signing and the CORS checks of the LAN HTTP layer. SignHttpHeader makes a sign
 * header and a client-time header from a key and a time. ReadAuthHeaders picks those headers, plus
 * the client header, out of a request's header list. headAuth checks them against a server time
 * and key, and returns a decision whose failure kind and status the tests inspect; ParseClientTime
 * is the parser it applies to the time text. On the CORS side, JudgeOrigin turns the Origin header
 * into a caller verdict, CorsHeaders and SetHeaderCors build reply headers from that verdict, and
 * cors answers preflight requests.
 */
#include "lanHttp/signing.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <limits>
#include <optional>
#include <string>

namespace {

using lanHttp::AuthFailure;
using lanHttp::AuthHeaders;

constexpr char kKey[] = "SignKeyForTests17";  // 17 characters, like the real setting
// Fixed server clock in whole seconds. It is both the signing and the checking time unless a test
// offsets it, and its decimal text is the client-time value the tests expect.
constexpr int64_t kNow = 1'700'000'000;
// MD5("1700000000" + kKey), computed outside this code base.
constexpr char kSignAtNow[] = "72d5ccb8e1699d46706647319657c513";

// Headers as a peer program would send them for a request signed at `time`.
AuthHeaders SignedAt(int64_t time, std::string client = "") {
  // Builds the (sign, time, client) triple from the map SignHttpHeader returns. at() throws if
  // either key is missing, so a missing header fails the test loudly instead of giving empty
  // strings.
  auto signed_ = lanHttp::SignHttpHeader(kKey, time);
  return {signed_.at("sign"), signed_.at("kivra-client-time"), std::move(client)};
}

// The cast to unsigned char keeps negative char values out of std::toupper, where they are
// undefined behaviour.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The map holds only the sign and the time; the client header is never added by signing, which is
// why SignedAt appends it separately.
TEST(SignHttpHeader, HasExactlySignAndTime) {
  auto headers = lanHttp::SignHttpHeader(kKey, kNow);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.at("sign"), kSignAtNow);
  EXPECT_EQ(headers.at("kivra-client-time"), "1700000000");
  EXPECT_EQ(headers.count("kivra-client"), 0u);
}

// The one-argument overload reads the system clock, so the exact time is unknown. The test reads
// the time back from the header, re-signs at that time expecting an identical map, and checks that
// headAuth admits it when the server time equals it.
TEST(SignHttpHeader, SystemClockVersionSignsItsOwnTime) {
  auto headers = lanHttp::SignHttpHeader(kKey);
  auto time = lanHttp::ParseClientTime(headers.at("kivra-client-time"));
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(headers.at("kivra-client-time"), std::to_string(*time));  // whole seconds only
  EXPECT_EQ(headers, lanHttp::SignHttpHeader(kKey, *time));
  EXPECT_TRUE(
      lanHttp::headAuth({headers.at("sign"), headers.at("kivra-client-time"), ""}, *time, kKey)
          .admitted());
}

// A key differing only in its last character must already give a different digest at the same
// time.
TEST(SignHttpHeader, KeyChangesTheSignature) {
  EXPECT_NE(lanHttp::SignHttpHeader("SignKeyForTests18", kNow).at("sign"), kSignAtNow);
}

// The window depends on the client value. Empty, "pc" and "H5" are held to 300 seconds, and only
// the exact lower-case "h5" gets 1800. "h5 " and "h" are refused at 301. Both edges are inclusive
// and the same for future times: 300 passes, 301 fails.
TEST(HeadAuth, WindowEdges) {
  struct Case {
    const char* client;
    int64_t age;  // seconds the signature is older than the server's clock
    bool admitted;
  };
  const std::array cases = {
      Case{"", 0, true},
      Case{"", 299, true},
      Case{"", 300, true},
      Case{"", 301, false},
      Case{"h5", 1799, true},
      Case{"h5", 1800, true},
      Case{"h5", 1801, false},
      Case{"H5", 299, true},
      Case{"H5", 300, true},
      Case{"H5", 301, false},
      Case{"H5", 1799, false},
      Case{"pc", 300, true},
      Case{"pc", 301, false},
      Case{"h5 ", 301, false},
      Case{"h", 301, false},
      // Ahead of the server's clock (negative age): the same window.
      Case{"", -1, true},
      Case{"", -300, true},
      Case{"", -301, false},
      Case{"pc", -301, false},
      Case{"H5", -301, false},
      Case{"h5", -1800, true},
      Case{"h5", -1801, false},
      Case{"", -86400, false},
      Case{"h5", -86400 * 365, false},
  };
  for (const auto& [client, age, admitted] : cases) {
    // The signature is made at kNow - age, so a positive age puts the client time in the past and
    // a negative one in the future; age 301 signs at 1699999699.
    auto decision = lanHttp::headAuth(SignedAt(kNow - age, client), kNow, kKey);
    EXPECT_EQ(decision.admitted(), admitted) << "client '" << client << "' age " << age;
    if (!admitted) {
      // A refusal names its direction: a time before the window is kTooOld, one after it is
      // kTooNew, and either gives HTTP 401.
      EXPECT_EQ(decision.failure, age > 0 ? AuthFailure::kTooOld : AuthFailure::kTooNew)
          << "client '" << client << "' age " << age;
      EXPECT_EQ(decision.status(), 401);
    }
  }
}

// The sign matches the integer time 1700000000, yet each of these texts must fail as kBadTime
// rather than pass or fail as kBadSign, so an unparsable time decides the outcome.
TEST(HeadAuth, MissingOrMalformedTimeIsRefusedEvenWithAGoodSign) {
  // Surrounding spaces, exponents, hex, a bare or trailing dot, a second dot, a non-digit
  // fraction, a lone sign, a comma and a 20-digit overflow are all refused.
  const std::array<const char*, 14> times = {
      "",    " 1700000000",          "1700000000 ",  "17e8", "0x65", "1700000000.",
      ".5",  "1700000000.5.1",       "1700000000.a", "+",    "-",    "1700000000,5",
      "abc", "99999999999999999999",  // beyond 64 bits
  };
  for (const char* time : times) {
    auto decision = lanHttp::headAuth({kSignAtNow, time, ""}, kNow, kKey);
    EXPECT_EQ(decision.failure, AuthFailure::kBadTime) << "'" << time << "'";
    EXPECT_EQ(decision.status(), 401);
  }
}

// The digest is compared with one recomputed from the parsed integer time, not from the header
// text as received. kSignAtNow covers "1700000000", and each form here parses to that integer.
TEST(HeadAuth, FractionIsDroppedAndSignatureCoversTheIntegerTime) {
  // A signature over the integer time passes with any fraction or redundant form of it.
  for (const char* time : {"1700000000.75", "1700000000.0", "+1700000000", "01700000000",
                           "1700000000.000000000000000000001"}) {
    EXPECT_TRUE(lanHttp::headAuth({kSignAtNow, time, ""}, kNow, kKey).admitted()) << time;
  }
  // A signature over the text with its fraction does not: MD5("1700000000.75" + kKey),
  // computed outside this code base.
  auto withFraction =
      lanHttp::headAuth({"ee13171900e4a7a8c8a84eb6a1c44973", "1700000000.75", ""}, kNow, kKey);
  // The fraction-bearing text parses, so this fails as kBadSign rather than kBadTime: its digest
  // over the literal text differs from the one recomputed over the integer.
  EXPECT_EQ(withFraction.failure, AuthFailure::kBadSign);
}

TEST(HeadAuth, WrongOrMissingSignIsRefused) {
  const std::string good = kSignAtNow;
  std::string flipped = good;
  // Replaces the last hex digit with another valid digit, so the length stays 32 and only the
  // value differs.
  flipped[31] = flipped[31] == '0' ? '1' : '0';
  // The comparison is on exact text: letter case, length and key all matter, and an empty sign is
  // refused, not skipped.
  const std::array<std::string, 6> signs = {
      "",
      Upper(good),  // upper-case hex is not the signature
      flipped,
      good.substr(0, 31),                                             // one digit short
      good + "0",                                                     // one digit long
      lanHttp::SignHttpHeader("SignKeyForTests18", kNow).at("sign"),  // another key
  };
  for (const auto& sign : signs) {
    auto decision = lanHttp::headAuth({sign, "1700000000", ""}, kNow, kKey);
    EXPECT_EQ(decision.failure, AuthFailure::kBadSign) << "'" << sign << "'";
    EXPECT_EQ(decision.status(), 401);
  }
  // The unmodified digest passes with the same time, so each refusal above comes from the sign
  // alone.
  EXPECT_TRUE(lanHttp::headAuth({good, "1700000000", ""}, kNow, kKey).admitted());
}

// The server time minus the signing time at the int64 extremes would overflow a plain subtraction.
// The expectations show no wrap: kMax signed against server kMin is still kTooNew, and kMin
// against kMax is still kTooOld.
TEST(HeadAuth, ExtremeTimesDoNotOverflow) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(lanHttp::headAuth(SignedAt(kMax), kNow, kKey).failure, AuthFailure::kTooNew);
  EXPECT_EQ(lanHttp::headAuth(SignedAt(kMin), kNow, kKey).failure, AuthFailure::kTooOld);
  EXPECT_TRUE(lanHttp::headAuth(SignedAt(kMin), kMin, kKey).admitted());
  EXPECT_TRUE(lanHttp::headAuth(SignedAt(kMax), kMax, kKey).admitted());
  EXPECT_EQ(lanHttp::headAuth(SignedAt(kMax), kMin, kKey).failure, AuthFailure::kTooNew);
  EXPECT_EQ(lanHttp::headAuth(SignedAt(kMin), kMax, kKey).failure, AuthFailure::kTooOld);
  EXPECT_TRUE(lanHttp::headAuth(SignedAt(-5), -5, kKey).admitted());  // "-5" is signed as such
}

// An admitted decision reports kNone and a status of 0, unlike every refusal above, which reports
// 401.
TEST(HeadAuth, AdmittedDecisionHasNoStatus) {
  auto decision = lanHttp::headAuth(SignedAt(kNow), kNow, kKey);
  EXPECT_TRUE(decision.admitted());
  EXPECT_EQ(decision.failure, AuthFailure::kNone);
  EXPECT_EQ(decision.status(), 0);
}

// Truncates toward zero (-12.9 gives -12), accepts one leading '+' and leading zeros, and covers
// the whole int64 range. One past the maximum and a doubled sign give nullopt.
TEST(ParseClientTime, AcceptedForms) {
  const std::array<std::pair<const char*, int64_t>, 8> cases = {{
      {"1700000000", 1'700'000'000},
      {"1700000000.75", 1'700'000'000},
      {"-12.9", -12},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  }};
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(lanHttp::ParseClientTime(text), std::optional<int64_t>(value)) << text;
  }
  EXPECT_EQ(lanHttp::ParseClientTime("9223372036854775808"), std::nullopt);
  EXPECT_EQ(lanHttp::ParseClientTime("+-5"), std::nullopt);
}

// Header names match without regard to case, and the first match wins. Values come through
// unchanged: "H5" keeps its case, which matters because the window rules treat "H5" and "h5"
// differently.
TEST(ReadAuthHeaders, NamesMatchWithoutCaseValuesExactly) {
  const lanHttp::HeaderList headers = {
      {"Content-Type", "application/json"},
      {"SIGN", "abc"},
      {"Kivra-Client-Time", "123"},
      {"kivra-CLIENT", "H5"},
      {"sign", "second"},  // a repeated header: the first one counts
  };
  AuthHeaders read = lanHttp::ReadAuthHeaders(headers);
  EXPECT_EQ(read.sign, "abc");
  EXPECT_EQ(read.clientTime, "123");
  EXPECT_EQ(read.client, "H5");

  // Names that merely start with a wanted name do not match. Missing headers read as empty
  // strings, and the empty time makes headAuth fail with kBadTime.
  AuthHeaders none = lanHttp::ReadAuthHeaders({{"kivra-client-times", "1"}, {"signs", "x"}});
  EXPECT_EQ(none.sign, "");
  EXPECT_EQ(none.clientTime, "");
  EXPECT_EQ(none.client, "");
  EXPECT_EQ(lanHttp::headAuth(none, kNow, kKey).failure, AuthFailure::kBadTime);
}

TEST(ReadAuthHeaders, PhoneRequestThroughAHeaderList) {
  // Signed 1500 seconds ago: beyond the 300-second window of a request without a client header,
  // but inside the 1800 seconds allowed to "h5". Adding that one header flips the decision.
  auto signed_ = lanHttp::SignHttpHeader(kKey, kNow - 1500);
  lanHttp::HeaderList request = {{"Sign", signed_.at("sign")},
                                 {"Kivra-Client-Time", signed_.at("kivra-client-time")}};
  EXPECT_FALSE(lanHttp::headAuth(lanHttp::ReadAuthHeaders(request), kNow, kKey).admitted());
  request.emplace_back("Kivra-Client", "h5");
  EXPECT_TRUE(lanHttp::headAuth(lanHttp::ReadAuthHeaders(request), kNow, kKey).admitted());
}

// The exact headers, in order, that the tests expect for a caller without an Origin; each
// comparison below is element by element against this list.
const lanHttp::HeaderList kExpectedCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers",
     "sign,kivra-client-time,kivra-client,Content-Type,content-type,Content-Disposition"},
    {"Access-Control-Expose-Headers",
     ",sign,kivra-client-time,kivra-client,Content-Type,content-type,Content-Disposition"},
    {"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS,UPDATE"},
};

// Three caller verdicts reused below: no Origin header, an allowed page whose origin text is kept,
// and a refused origin carrying empty text.
const lanHttp::CallerOrigin kNoOrigin{};
const lanHttp::CallerOrigin kPhonePage{lanHttp::CallerOrigin::Kind::kAllowed,
                                       "http://10.0.0.7:35287"};
const lanHttp::CallerOrigin kStranger{lanHttp::CallerOrigin::Kind::kRefused, ""};

// The no-argument CorsHeaders gives the same list as kNoOrigin. SetHeaderCors appends those four
// headers after the existing ones rather than replacing them.
TEST(Cors, HeaderValuesAreExact) {
  EXPECT_EQ(lanHttp::CorsHeaders(), kExpectedCors);
  EXPECT_EQ(lanHttp::CorsHeaders(kNoOrigin), kExpectedCors);

  lanHttp::HeaderList reply = {{"Content-Type", "application/json; charset=utf-8"}};
  lanHttp::SetHeaderCors(reply, kNoOrigin);
  ASSERT_EQ(reply.size(), 5u);
  EXPECT_EQ(reply.front().first, "Content-Type");
  EXPECT_EQ(lanHttp::HeaderList(reply.begin() + 1, reply.end()), kExpectedCors);
}

// An allowed origin replaces the '*' and inserts Vary: Origin right after it, because the reply
// now depends on the request. A refused caller gets only Vary, so no Allow-Origin header is sent
// at all.
TEST(Cors, AllowedOriginIsEchoedAndOthersGetNothingToReadWith) {
  lanHttp::HeaderList echoed = kExpectedCors;
  echoed[0].second = "http://10.0.0.7:35287";
  echoed.insert(echoed.begin() + 1, {"Vary", "Origin"});
  EXPECT_EQ(lanHttp::CorsHeaders(kPhonePage), echoed);
  EXPECT_EQ(lanHttp::CorsHeaders(kStranger), (lanHttp::HeaderList{{"Vary", "Origin"}}));
}

// Known addresses: this host's 10.0.0.7 and the registry's 10.0.0.8.
bool KnownForTests(std::string_view address) {
  return address == "10.0.0.7" || address == "10.0.0.8";
}

TEST(Cors, OnlyThePhonePageOfAKnownHostIsAllowed) {
  using Kind = lanHttp::CallerOrigin::Kind;
  struct Case {
    const char* what;
    lanHttp::HeaderList headers;
    Kind kind;
    const char* sender = "10.0.0.9";  // the connection's address: unknown unless said
  };
  const std::array cases = {
      Case{"this host", {{"Origin", "http://10.0.0.7:35287"}}, Kind::kAllowed},
      Case{"a registry host", {{"origin", "http://10.0.0.8:35287"}}, Kind::kAllowed},
      Case{"an unknown host", {{"Origin", "http://10.0.0.9:35287"}}, Kind::kRefused},
      Case{"another port", {{"Origin", "http://10.0.0.7:8080"}}, Kind::kRefused},
      Case{"the API's port", {{"Origin", "http://10.0.0.7:35286"}}, Kind::kRefused},
      Case{"no port", {{"Origin", "http://10.0.0.7"}}, Kind::kRefused},
      Case{"https", {{"Origin", "https://10.0.0.7:35287"}}, Kind::kRefused},
      Case{"upper-case scheme", {{"Origin", "HTTP://10.0.0.7:35287"}}, Kind::kRefused},
      Case{"null", {{"Origin", "null"}}, Kind::kRefused},
      Case{"empty", {{"Origin", ""}}, Kind::kRefused},
      Case{"a path", {{"Origin", "http://10.0.0.7:35287/"}}, Kind::kRefused},
      Case{"a user part", {{"Origin", "http://evil@10.0.0.7:35287"}}, Kind::kRefused},
      Case{"a known host as a suffix", {{"Origin", "http://evil.10.0.0.7:35287"}}, Kind::kRefused},
      Case{"a second port", {{"Origin", "http://10.0.0.7:1:35287"}}, Kind::kRefused},
      Case{"a host name", {{"Origin", "http://evil.example:35287"}}, Kind::kRefused},
      Case{"the first Origin counts",
           {{"Origin", "http://10.0.0.9:35287"}, {"Origin", "http://10.0.0.7:35287"}},
           Kind::kRefused},
      Case{"no Origin", {{"Referer", "http://10.0.0.9:35287/"}}, Kind::kNone},
      // The desktop page, served on the loopback of the computer its browser runs on.
      Case{"desktop page on a known computer",
           {{"Origin", "http://127.0.0.1:41234"}},
           Kind::kAllowed,
           "10.0.0.8"},
      Case{"desktop page on an unknown computer",
           {{"Origin", "http://127.0.0.1:41234"}},
           Kind::kRefused},
      Case{"loopback without a port", {{"Origin", "http://127.0.0.1"}}, Kind::kRefused, "10.0.0.8"},
      Case{"loopback with a path",
           {{"Origin", "http://127.0.0.1:41234/"}},
           Kind::kRefused,
           "10.0.0.8"},
      Case{"loopback by name", {{"Origin", "http://localhost:41234"}}, Kind::kRefused, "10.0.0.8"},
      Case{"another loopback address",
           {{"Origin", "http://127.0.0.2:41234"}},
           Kind::kRefused,
           "10.0.0.8"},
      Case{"a known sender does not vouch for a foreign site",
           {{"Origin", "http://10.0.0.9:8080"}},
           Kind::kRefused,
           "10.0.0.8"},
  };
  for (const auto& [what, headers, kind, sender] : cases) {
    const lanHttp::CallerOrigin caller = lanHttp::JudgeOrigin(headers, sender, KnownForTests);
    EXPECT_EQ(caller.kind, kind) << what;
    // An allowed verdict carries the Origin value unchanged, since headers[0] is the Origin in
    // every allowed case; any other verdict carries empty text.
    EXPECT_EQ(caller.origin, kind == Kind::kAllowed ? headers[0].second : "") << what;
  }
}

// Method names match without regard to case but otherwise exactly. Only a matching OPTIONS request
// gets status 200 and the CORS headers.
TEST(Cors, OnlyOptionsIsAnswered) {
  const std::array<std::pair<const char*, bool>, 8> methods = {{
      {"OPTIONS", true},
      {"options", true},
      {"Options", true},
      {"GET", false},
      {"POST", false},
      {"HEAD", false},
      {"OPTION", false},
      {"", false},
  }};
  for (const auto& [method, answered] : methods) {
    auto preflight = lanHttp::cors(method, {}, kNoOrigin);
    EXPECT_EQ(preflight.answered, answered) << method;
    if (answered) {
      EXPECT_EQ(preflight.status, 200);
      EXPECT_EQ(preflight.headers, kExpectedCors);
    } else {
      EXPECT_TRUE(preflight.headers.empty()) << method;  // passed on untouched
    }
  }
}

// The private-network grant is appended after the normal CORS headers only for an allowed caller
// whose request header says "true". A refused caller or one without an Origin never gets it.
TEST(Cors, PrivateNetworkIsAllowedOnlyToThePhonePage) {
  const lanHttp::HeaderList asks = {{"Access-Control-Request-Private-Network", "true"}};
  struct Case {
    const char* what;
    lanHttp::CallerOrigin caller;
    lanHttp::HeaderList request;
    bool allowed;
  };
  const std::array cases = {
      Case{"phone page asks", kPhonePage, asks, true},
      Case{"phone page does not ask", kPhonePage, {}, false},
      Case{"phone page says false",
           kPhonePage,
           {{"Access-Control-Request-Private-Network", "false"}},
           false},
      Case{"a stranger asks", kStranger, asks, false},
      Case{"no Origin asks", kNoOrigin, asks, false},
  };
  for (const auto& [what, caller, request, allowed] : cases) {
    auto preflight = lanHttp::cors("OPTIONS", request, caller);
    ASSERT_TRUE(preflight.answered) << what;
    EXPECT_EQ(preflight.status, 200) << what;
    lanHttp::HeaderList expected = lanHttp::CorsHeaders(caller);
    if (allowed) expected.emplace_back("Access-Control-Allow-Private-Network", "true");
    EXPECT_EQ(preflight.headers, expected) << what;
  }
}

}  // namespace
