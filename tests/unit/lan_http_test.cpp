// The peer HTTP service on real sockets: both servers on 127.0.0.1 ephemeral ports, called
// through a small test client (and raw sockets where a client must misbehave).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/byte_budget.h"
#include "common/limits.h"
#include "common/process_state.h"
#include "common/records_json.h"
#include "http/embedded_files.h"
#include "lanHttp/handle.h"
#include "lanHttp/lan_http.h"
#include "lanHttp/signing.h"
#include "loopback_http.h"
#include "platform/unique_fd.h"
#include "protocol/protocol.h"
#include "test_http_client.h"
#include "test_support.h"

namespace {

using lanHttp::LanHttp;
using lanHttp::LanHttpOptions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using json = nlohmann::ordered_json;

// Signing key for Start and every helper below; requests signed with any other key must be
// refused.
constexpr std::string_view kKey = "TestSignKey-12345";  // 17 characters
constexpr std::string_view kIndex = "<!doctype html><title>phone</title>";
constexpr std::string_view kScript = "console.log('手机');";
// Two files for the page server; the entries point into the string constants above, which live for
// the whole run, so the byte pointers stay valid.
const std::array<http::EmbeddedFiles::Entry, 2> kPageEntries{{
    {"index.html", reinterpret_cast<const unsigned char*>(kIndex.data()), kIndex.size()},
    {"assets/app-9f.js", reinterpret_cast<const unsigned char*>(kScript.data()), kScript.size()},
}};
// Built once on first use and shared by every service started in this process.
const http::EmbeddedFiles& PageFiles() {
  static const http::EmbeddedFiles files(kPageEntries);
  return files;
}

// Wall-clock seconds since the epoch, the unit the signature time is checked in, as the offsets of
// 301 or 1801 seconds below show.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Copies the header pairs SignHttpHeader makes for `key` at time `at` into a Headers map; the
// default Now() is taken afresh at each call.
testhttp::Headers Signed(int64_t at = Now(), std::string_view key = kKey) {
  testhttp::Headers headers;
  for (const auto& [name, value] : lanHttp::SignHttpHeader(key, at)) headers.emplace(name, value);
  return headers;
}

// The values themselves are pinned by the signing tests; a reply must carry each exactly once.
void ExpectCors(const testhttp::Response& response) {
  // A count of exactly 1 catches a header written twice, which a plain value check would miss.
  for (const auto& [name, value] : lanHttp::CorsHeaders()) {
    EXPECT_EQ(response.get_header_value_count(name), 1u) << name;
    EXPECT_EQ(response.get_header_value(name), value) << name;
  }
}

// Size 100 + id keeps sizes distinct, and the /srv/ path lets tests see replies blank LocalPath
// while the registry keeps it.
common::Share MakeShare(int64_t id, std::string title, std::string ip) {
  common::Share share;
  share.ShareId = id;
  share.Title = std::move(title);
  share.LocalPath = "/srv/" + share.Title;
  share.Size = 100 + id;
  share.Ip = std::move(ip);
  return share;
}

// Shares are numbered from 1 and carry the host's ip; shares = 0 gives a host with none.
common::HostData MakeHost(std::string ip, std::string nick, int shares) {
  common::HostData host{std::move(nick), std::move(ip), {}};
  for (int i = 1; i <= shares; ++i)
    host.Share.push_back(MakeShare(i, "file" + std::to_string(i) + ".txt", host.Ip));
  return host;
}

// The status line and headers of the first reply on `fd` (empty after 10 s without a byte).
std::string ReadReplyHead(int fd) {
  // SO_RCVTIMEO bounds each recv to 10 s; on timeout recv returns -1 and the loop ends with
  // whatever arrived.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string received;
  char buffer[4096];
  while (received.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the server closed the connection, negative a timeout or error; either way the
    // partial text is returned.
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  // With no blank line received, find yields npos and substr returns all that was read.
  return received.substr(0, received.find("\r\n\r\n"));
}

class LanHttpTest : public ::testing::Test {
 protected:
  // The registry starts with this host's own entry of two shares, so a count of 1 later means
  // nothing else was stored.
  void SetUp() override {
    state_.SetEventSink(&events_);
    state_.SetHostIp("10.0.0.1");
    // Loopback is not among this host's own addresses here: the test client, which calls from
    // 127.0.0.1, stands for another computer.
    state_.SetOwnAddresses(common::OwnAddresses({"10.0.0.1"}, /*loopback=*/false));
    state_.hostRegistry.SetHost(MakeHost("10.0.0.1", "own", 2));
  }

  // Start forces the key, loopback binding, kernel-chosen ports (0) and no request logging,
  // keeping the caller's other options such as workers; Server() runs before returning, so ports
  // and HttpReady are set afterwards.
  LanHttp& Start(LanHttpOptions options = {}) {
    options.RunPath = dir_.path();
    options.signKey = std::string(kKey);
    options.bindAddress = "127.0.0.1";
    options.apiPort = 0;
    options.pagePort = 0;
    options.logRequests = false;
    service_ = std::make_unique<LanHttp>(std::move(options), state_, PageFiles());
    service_->Server();
    return *service_;
  }

  // A fresh client per call, on the port the running service reports; valid only after Start.
  testhttp::Client Api() const { return Client(service_->apiPort()); }
  testhttp::Client Page() const { return Client(service_->pagePort()); }
  static testhttp::Client Client(int port) {
    testhttp::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    return client;
  }

  // The default Signed() is evaluated per call, so each sync carries a current time.
  testhttp::Result Sync(const std::string& body, testhttp::Headers headers = Signed()) {
    return Api().Post(std::string(protocol::kPathSync), headers, body, "application/json");
  }

  common::HostMap Registry() const { return state_.hostRegistry.Snapshot(); }

  velmo_test::TempDir dir_;
  velmo_test::RecordingEvents events_;
  common::ProcessState state_;
  std::unique_ptr<LanHttp> service_;  // declared last: stopped before the state goes
};

TEST_F(LanHttpTest, ServerBindsBothPortsAndSetsReady) {
  EXPECT_FALSE(state_.HttpReady.load());
  LanHttp& service = Start();
  EXPECT_TRUE(state_.HttpReady.load());
  EXPECT_GT(service.apiPort(), 0);
  EXPECT_GT(service.pagePort(), 0);
  EXPECT_NE(service.apiPort(), service.pagePort());
}

TEST_F(LanHttpTest, RefusedRequestsGet401WithEmptyBodyAndNoCors) {
  Start();
  const int64_t now = Now();
  // Every variant is signed at the same `now`, so each case differs from it by an exact number of
  // seconds.
  testhttp::Headers uppercase = Signed(now);
  {
    // The same signature in upper case is refused, so the comparison does not ignore case.
    std::string sign = uppercase.find("sign")->second;
    for (char& c : sign) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    uppercase.erase("sign");
    uppercase.emplace("sign", sign);
  }
  testhttp::Headers timeOnly = Signed(now);
  timeOnly.erase("sign");
  // With the phone client header the window is wider: 1801 s old is refused where 1700 passes,
  // while peer signatures are refused at 301 s and pass at 295 s.
  testhttp::Headers phoneTooOld = Signed(now - 1801);
  phoneTooOld.emplace("kivra-client", "h5");
  // Ahead by more than the window, with room for the server's clock to move on meanwhile.
  testhttp::Headers phoneTooNew = Signed(now + 1810);
  phoneTooNew.emplace("kivra-client", "h5");

  const std::vector<std::pair<std::string_view, testhttp::Headers>> cases{
      {"unsigned", {}},
      {"signed with another key", Signed(now, "OtherSignKey-9876")},
      {"stale peer signature", Signed(now - 301)},
      {"stale phone signature", phoneTooOld},
      {"peer signature from the future", Signed(now + 310)},
      {"phone signature from the future", phoneTooNew},
      {"signature a day ahead", Signed(now + 86400)},
      {"upper-case signature", uppercase},
      {"no signature", timeOnly},
      {"non-numeric time",
       {{"sign", Signed(now).find("sign")->second}, {"kivra-client-time", "x"}}},
  };
  // Each case is tried on an unknown path as well: admission comes before routing, so an unsigned
  // request gets 401 rather than 404.
  for (const auto& [name, headers] : cases) {
    for (std::string_view path : {"/host", "/share/sync", "/no/such/path"}) {
      auto reply = Api().Post(std::string(path), headers, "{}", "application/json");
      ASSERT_TRUE(reply) << name << " " << path;
      EXPECT_EQ(reply->status, 401) << name << " " << path;
      EXPECT_EQ(reply->body, "") << name << " " << path;
      EXPECT_FALSE(reply->has_header("Access-Control-Allow-Origin")) << name << " " << path;
    }
  }
  // Refused requests fire no event and store nothing: the registry still holds only the own entry.
  EXPECT_THAT(events_.Events(), IsEmpty());
  EXPECT_EQ(Registry().size(), 1u);

  // The windows' edges, on the admitted side.
  testhttp::Headers phone = Signed(now - 1700);
  phone.emplace("kivra-client", "h5");
  testhttp::Headers phoneAhead = Signed(now + 1790);
  phoneAhead.emplace("kivra-client", "h5");
  // These edges sit a few seconds inside each window so the test's own running time cannot push
  // them out.
  for (const auto& headers : {Signed(now - 295), phone, Signed(now + 295), phoneAhead}) {
    auto reply = Api().Post("/host", headers, "", "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

TEST_F(LanHttpTest, HostListsEveryHostInNumericAddressOrder) {
  for (const char* ip : {"10.0.0.10", "192.168.1.2", "10.0.0.9", "9.1.1.1"})
    state_.hostRegistry.SetHost(MakeHost(ip, ip, 1));
  Start();

  auto reply = Api().Post("/host", Signed(), "", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json; charset=utf-8");
  ExpectCors(*reply);

  // ordered_json keeps keys in the order of the text, so the key order check below is meaningful.
  const json body = json::parse(reply->body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("code", "msg", "data"));  // no "total"
  EXPECT_EQ(body["code"], 0);
  EXPECT_EQ(body["msg"], "");

  std::vector<std::string> addresses;
  for (const auto& [address, host] : body["data"]["host"].items()) {
    addresses.push_back(address);
    EXPECT_EQ(host["ip"], address);
  }
  EXPECT_THAT(addresses,
              ElementsAre("9.1.1.1", "10.0.0.1", "10.0.0.9", "10.0.0.10", "192.168.1.2"));

  // The data reads back as the registry it came from.
  auto hosts = common::FromJson<common::HostMap>(body["data"]);
  ASSERT_TRUE(hosts.ok()) << hosts.error().text();
  ASSERT_EQ(hosts.value().size(), 5u);
  EXPECT_EQ(hosts.value().at("10.0.0.1").Share.size(), 2u);
  EXPECT_EQ(hosts.value().at("10.0.0.1").Share[1].Title, "file2.txt");

  // Local paths stay here: every share keeps its "localPath" key, empty; the registry itself
  // still holds them.
  for (const auto& [address, host] : body["data"]["host"].items()) {
    for (const auto& share : host["share"]) {
      ASSERT_TRUE(share.contains("localPath")) << address;
      EXPECT_EQ(share["localPath"], "") << address;
    }
  }
  // The registry's copy still holds the path that the reply blanked.
  EXPECT_EQ(Registry().at("10.0.0.1").Share[0].LocalPath, "/srv/file1.txt");
}

TEST_F(LanHttpTest, SyncStoresUnderTheConnectionsAddressAndAnswersWithOwnRecord) {
  Start();
  // The body claims another address, and forwarding headers back the claim; none of it counts.
  testhttp::Headers headers = Signed();
  headers.emplace("X-Forwarded-For", "10.9.9.9");
  headers.emplace("X-Real-IP", "10.9.9.9");
  headers.emplace("REMOTE_ADDR", "10.9.9.9");
  velmo_test::RecordingHosts heard;
  // The listener is cleared right after the sync so the state keeps no pointer to it past this
  // step.
  state_.SetHostListener(&heard);
  auto reply = Sync(common::ToJsonText(MakeHost("10.9.9.9", "peer", 3)), headers);
  state_.SetHostListener(nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ExpectCors(*reply);
  EXPECT_EQ(heard.Heard(), std::vector<std::string>{"127.0.0.1"});  // heard, at its own address

  const common::HostMap hosts = Registry();
  EXPECT_EQ(hosts.count("10.9.9.9"), 0u);
  ASSERT_EQ(hosts.count("127.0.0.1"), 1u);
  const common::HostData& stored = hosts.at("127.0.0.1");
  EXPECT_EQ(stored.Nick, "peer");
  EXPECT_EQ(stored.Ip, "127.0.0.1");
  ASSERT_EQ(stored.Share.size(), 3u);
  // Every share's Ip is rewritten to the connection's address, not only the host's.
  for (const auto& share : stored.Share) EXPECT_EQ(share.Ip, "127.0.0.1");
  EXPECT_EQ(stored.Share[2].Title, "file3.txt");

  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "FindHost");
  // Flattened to string pairs in order; strings and numbers both come out as plain text here, and
  // the next test pins shareCount as a JSON string.
  std::vector<std::pair<std::string, std::string>> payload;
  for (const auto& [key, value] : events[0].payload.items())
    payload.emplace_back(key, value.is_string() ? value.template get<std::string>() : value.dump());
  EXPECT_THAT(payload, ElementsAre(std::pair<std::string, std::string>{"ip", "127.0.0.1"},
                                   std::pair<std::string, std::string>{"nick", "peer"},
                                   std::pair<std::string, std::string>{"shareCount", "3"}));

  auto answer = common::FromJsonText<common::JsonShareList>(reply->body);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer.value().Code, 0);
  EXPECT_EQ(answer.value().Msg, "");
  EXPECT_FALSE(answer.value().Total.has_value());
  EXPECT_EQ(answer.value().Data.Ip, "10.0.0.1");
  EXPECT_EQ(answer.value().Data.Nick, "own");
  EXPECT_EQ(answer.value().Data.Share.size(), 2u);
  const json replyBody = json::parse(reply->body);
  for (const auto& share : replyBody["data"]["share"]) {
    ASSERT_TRUE(share.contains("localPath"));
    EXPECT_EQ(share["localPath"], "");
  }
  EXPECT_EQ(Registry().at("10.0.0.1").Share[1].LocalPath, "/srv/file2.txt");
}

// The old entry of five shares is replaced by the new one of one share, not merged, and a fresh
// FindHost event goes out.
TEST_F(LanHttpTest, SyncFromAKnownPeerReplacesItsEntryAndAnnouncesAgain) {
  state_.hostRegistry.SetHost(MakeHost("127.0.0.1", "old name", 5));
  Start();
  auto reply = Sync(common::ToJsonText(MakeHost("127.0.0.1", "new name", 1)));
  ASSERT_TRUE(reply);
  const common::HostData stored = Registry().at("127.0.0.1");
  EXPECT_EQ(stored.Nick, "new name");
  ASSERT_EQ(stored.Share.size(), 1u);
  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["shareCount"], "1");
}

TEST_F(LanHttpTest, SyncThatStoresNothing) {
  struct Case {
    std::string_view name;
    std::string hostIp;  // this host's own address
    std::string body;
    int code;
    std::string msg;
    std::string msgCode;  // "" when the reply has none
  };
  const std::vector<Case> cases{
      {"body that is not JSON", "10.0.0.1", "not json", 1, "参数错误。", "bad_parameter"},
      {"record of the wrong shape", "10.0.0.1", R"({"share":"many"})", 1, "参数错误。",
       "bad_parameter"},
      // This host calling itself: nothing stored, still answered with the own record.
      {"own address", "127.0.0.1", common::ToJsonText(MakeHost("127.0.0.1", "me", 1)), 0, "", ""},
  };
  Start();
  for (const auto& [name, hostIp, body, code, msg, msgCode] : cases) {
    state_.SetHostIp(hostIp);
    auto reply = Sync(body);
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(reply->status, 200) << name;
    const json answer = json::parse(reply->body);
    EXPECT_EQ(answer["code"], code) << name;
    EXPECT_EQ(answer["msg"], msg) << name;
    EXPECT_EQ(answer.value("msgCode", ""), msgCode) << name;
    EXPECT_TRUE(answer["data"].is_null()) << name;  // no own entry under either address
    // Nothing is stored under the client's address in any case.
    EXPECT_EQ(Registry().count("127.0.0.1"), 0u) << name;
  }
  EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST_F(LanHttpTest, SyncFromAnyOwnAddressChangesNothing) {
  // As start-up fills the set: loopback and the adapters count as this host.
  state_.SetOwnAddresses(common::OwnAddresses({"10.0.0.1", "192.168.5.5"}, /*loopback=*/true));
  Start();
  const common::HostMap before = Registry();
  auto reply = Sync(common::ToJsonText(MakeHost("127.0.0.1", "myself again", 1)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto answer = common::FromJsonText<common::JsonShareList>(reply->body);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer.value().Code, 0);
  EXPECT_EQ(answer.value().Data.Ip, "10.0.0.1");  // still answered with the own record
  EXPECT_EQ(Registry().count("127.0.0.1"), 0u);
  EXPECT_EQ(Registry().size(), before.size());
  EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST_F(LanHttpTest, OnlyThePhonePageOfAKnownHostMayReadReplies) {
  state_.SetOwnAddresses(common::OwnAddresses({"10.0.0.1", "192.168.5.5"}, /*loopback=*/true));
  state_.hostRegistry.SetHost(MakeHost("10.0.0.2", "peer", 1));
  Start();
  struct Case {
    std::string_view what;
    std::string origin;  // empty: no Origin header
    bool readable;
  };
  const std::vector<Case> cases = {
      {"this host", "http://10.0.0.1:35287", true},
      {"another own address", "http://192.168.5.5:35287", true},
      {"loopback", "http://127.0.0.1:35287", true},
      {"a registry host", "http://10.0.0.2:35287", true},
      // The client calls from loopback, one of this host's addresses here: a browser on it.
      {"the desktop page of a known computer", "http://127.0.0.1:41234", true},
      {"an unknown host", "http://10.0.0.9:35287", false},
      {"another port", "http://10.0.0.1:8080", false},
      {"https", "https://10.0.0.1:35287", false},
      {"null", "null", false},
  };
  // Each origin is tried three ways: a signed POST, an unsigned preflight for upload, and an
  // unsigned POST that must be refused.
  for (const auto& [what, origin, readable] : cases) {
    testhttp::Headers headers = Signed();
    headers.emplace("Origin", origin);
    auto reply = Api().Post(std::string(protocol::kPathHost), headers, "", "text/plain");
    ASSERT_TRUE(reply) << what;
    EXPECT_EQ(reply->status, 200) << what;
    // Vary: Origin comes on every reply to a request with an Origin, allowed or not, since the
    // reply depends on it.
    EXPECT_EQ(reply->get_header_value("Vary"), "Origin") << what;
    // An allowed origin is echoed back exactly; any other gets no value.
    EXPECT_EQ(reply->get_header_value("Access-Control-Allow-Origin"), readable ? origin : "")
        << what;
    EXPECT_EQ(reply->has_header("Access-Control-Allow-Headers"), readable) << what;

    // The preflight asks for private-network access; only allowed origins get
    // Allow-Private-Network: true.
    testhttp::Headers ask = {{"Origin", origin},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Private-Network", "true"}};
    auto preflight = Api().Options(std::string(protocol::kPathUpload), ask);
    ASSERT_TRUE(preflight) << what;
    EXPECT_EQ(preflight->status, 200) << what;
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), readable ? origin : "")
        << what;
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Private-Network"),
              readable ? "true" : "")
        << what;

    // Admission still comes first: a refused request gets no cross-origin headers at all.
    testhttp::Headers unsigned_ = {{"Origin", origin}};
    auto refused = Api().Post(std::string(protocol::kPathHost), unsigned_, "", "text/plain");
    ASSERT_TRUE(refused) << what;
    EXPECT_EQ(refused->status, 401) << what;
    EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin")) << what;
  }
  // Peers and the command line send no Origin and keep the headers they always had.
  auto plain = Api().Post(std::string(protocol::kPathHost), Signed(), "", "text/plain");
  ASSERT_TRUE(plain);
  ExpectCors(*plain);
  EXPECT_FALSE(plain->has_header("Vary"));
}

TEST_F(LanHttpTest, UnknownRoutesGetTheNotFoundText) {
  Start();
  testhttp::Client api = Api();
  // Built in a lambda so the case list can be const, all through one client.
  const std::vector<std::pair<std::string_view, testhttp::Result>> cases = [&] {
    std::vector<std::pair<std::string_view, testhttp::Result>> out;
    out.emplace_back("GET /host", api.Get("/host", Signed()));
    out.emplace_back("POST /nope", api.Post("/nope", Signed(), "", "text/plain"));
    out.emplace_back("PUT /host", api.Put("/host", Signed(), "", "text/plain"));
    out.emplace_back("DELETE /share/sync", api.Delete("/share/sync", Signed()));
    out.emplace_back("POST /share/requestFile", api.Post("/share/requestFile", Signed(), "", ""));
    out.emplace_back("POST /upload", api.Post("/upload", Signed(), "", "text/plain"));
    out.emplace_back("POST /host/extra", api.Post("/host/extra", Signed(), "", "text/plain"));
    return out;
  }();
  // Only the exact method and path of a route match: GET /host, /host/extra and the other pairs
  // here all get the text reply even though they are signed.
  for (const auto& [name, reply] : cases) {
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(reply->status, 404) << name;
    EXPECT_EQ(reply->body, "404 page not found") << name;
  }
  // HEAD has no body to compare, so only its status is checked.
  auto head = api.Head("/host", Signed());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
}

// OPTIONS on any path of either server is answered 200 with an empty body and the CORS headers,
// without a signature.
TEST_F(LanHttpTest, PreflightNeedsNoSignatureOnEitherServer) {
  Start();
  for (int port : {service_->apiPort(), service_->pagePort()}) {
    for (std::string_view path : {"/host", "/no/route", "/"}) {
      auto reply = Client(port).Options(std::string(path));
      ASSERT_TRUE(reply) << port << path;
      EXPECT_EQ(reply->status, 200) << port << path;
      EXPECT_EQ(reply->body, "") << port << path;
      ExpectCors(*reply);
    }
  }
}

TEST_F(LanHttpTest, PhonePageServesItsFilesWithoutSignature) {
  Start();
  // Each case is path, status, body and content type; an empty type skips that check, and "/"
  // serves index.html.
  const std::vector<std::tuple<std::string_view, int, std::string_view, std::string_view>> cases{
      {"/", 200, kIndex, "text/html; charset=utf-8"},
      {"/index.html", 200, kIndex, "text/html; charset=utf-8"},
      {"/assets/app-9f.js", 200, kScript, ""},
      {"/missing.js", 404, "404 page not found", ""},
      {"/../index.html/x", 404, "404 page not found", ""},
  };
  for (const auto& [path, status, body, type] : cases) {
    auto reply = Page().Get(std::string(path));
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, status) << path;
    EXPECT_EQ(reply->body, body) << path;
    if (!type.empty()) {
      EXPECT_EQ(reply->get_header_value("Content-Type"), type) << path;
    }
  }
  // The page server knows nothing of the API.
  auto api = Page().Post("/host", Signed(), "", "application/json");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
}

// Uses the real embedded build and sets no sign key; the page server needs none to serve
// index.html at "/".
TEST_F(LanHttpTest, PhonePageServesTheEmbeddedBuild) {
  LanHttpOptions options;
  options.bindAddress = "127.0.0.1";
  options.apiPort = 0;
  options.pagePort = 0;
  options.logRequests = false;
  LanHttp service(options, state_, http::WebuiFiles());
  service.Server();
  const http::EmbeddedFile* index = http::WebuiFiles().Find("index.html");
  ASSERT_NE(index, nullptr);
  auto reply = Client(service.pagePort()).Get("/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, index->bytes);
}

// StopHttp returns an Error that is false on success; afterwards neither port accepts connections.
TEST_F(LanHttpTest, StopHttpClosesBothPorts) {
  LanHttp& service = Start();
  const int api = service.apiPort(), page = service.pagePort();
  ASSERT_TRUE(Client(api).Post("/host", Signed(), "", "application/json"));
  ASSERT_TRUE(Client(page).Get("/"));
  EXPECT_FALSE(service.StopHttp());
  for (int port : {api, page}) {
    EXPECT_FALSE(velmo_test::ConnectLoopback(port).valid()) << port;
    auto reply = Client(port).Get("/");
    EXPECT_FALSE(reply) << port;
    EXPECT_EQ(reply.error(), testhttp::Error::Connection) << port;
  }
  EXPECT_FALSE(service.StopHttp());  // a second close is harmless
}

TEST_F(LanHttpTest, SilentClientsDoNotHoldBackHost) {
  // Fewer workers than silent clients, and a header deadline far beyond the test: "/host" is
  // answered at once because a connection takes a worker only once its header is complete.
  LanHttpOptions options;
  options.workers = 2;
  options.headerTimeout = std::chrono::seconds(60);
  Start(options);
  std::vector<platform::UniqueFd> silent;
  // Four connections that send nothing, twice the two workers, held open while "/host" is asked.
  for (int i = 0; i < 4; ++i) {
    silent.push_back(velmo_test::ConnectLoopback(service_->apiPort()));
    ASSERT_TRUE(silent.back().valid());
  }
  auto reply = Api().Post("/host", Signed(), "", "application/json");
  ASSERT_TRUE(reply) << testhttp::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(LanHttpTest, SilentClientsLeaveTheDefaultPoolFree) {
  Start();
  std::vector<platform::UniqueFd> silent;
  // Sixteen silent connections against the default pool.
  for (int i = 0; i < 16; ++i) {
    silent.push_back(velmo_test::ConnectLoopback(service_->apiPort()));
    ASSERT_TRUE(silent.back().valid());
  }
  auto reply = Api().Post("/host", Signed(), "", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// The body of a refused request is never read, so the connection cannot be reused; the
// refusal says so. With "Expect: 100-continue" the client is refused before it sends a body.
TEST_F(LanHttpTest, RefusalEndsTheConnectionAndNeverInvitesTheBody) {
  Start();
  const std::vector<std::pair<std::string_view, std::string>> cases{
      {"body sent", "POST /host HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
      {"body announced",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n"
       "Expect: 100-continue\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    platform::UniqueFd fd = velmo_test::ConnectLoopback(service_->apiPort());
    ASSERT_TRUE(fd.valid()) << name;
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()))
        << name;
    // Read from the raw socket: in the announced case no body was sent, so a reply arriving shows
    // the refusal came without a 100 Continue.
    const std::string head = ReadReplyHead(fd.get());
    EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 401")) << name;
    EXPECT_THAT(head, ::testing::HasSubstr("\r\nConnection: close")) << name;
    EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("Access-Control"))) << name;
  }
  EXPECT_THAT(events_.Events(), IsEmpty());
}

// A dotted address sorts before anything that is not one, and two non-addresses compare as
// strings, so "a" < "b".
TEST(LanHttpAddress, AddressesCompareAsNumbers) {
  const std::vector<std::tuple<std::string_view, std::string_view, bool>> cases{
      {"10.0.0.9", "10.0.0.10", true},
      {"10.0.0.10", "10.0.0.9", false},
      {"9.255.255.255", "10.0.0.0", true},
      {"192.168.1.2", "192.168.1.2", false},
      {"255.255.255.255", "not-an-ip", true},
      {"not-an-ip", "1.1.1.1", false},
      {"a", "b", true},
  };
  for (const auto& [a, b, less] : cases) EXPECT_EQ(lanHttp::AddressLess(a, b), less) << a << b;
}

// The address comes from remoteAddress alone: the IPv4-mapped prefix is stripped in either case,
// plain IPv6 stays, forwarding headers are ignored.
TEST(LanHttpAddress, ClientAddressIsTheSocketPeer) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:192.168.0.7", "192.168.0.7"},
      {"::FFFF:10.1.2.3", "10.1.2.3"},
      {"fe80::1", "fe80::1"},
  };
  for (const auto& [remote, expected] : cases) {
    http::Request request;
    request.remoteAddress = remote;
    request.headers.emplace_back("X-Forwarded-For", "1.2.3.4");
    request.headers.emplace_back("X-Real-IP", "1.2.3.4");
    EXPECT_EQ(lanHttp::ClientAddress(request), expected);
  }
}

}  // namespace

namespace {

// Peak resident memory of this process (VmHWM), in bytes.
int64_t PeakMemory() {
  // VmHWM in /proc/self/status is in kB, hence the factor 1024; -1 when the line is missing.
  std::ifstream status("/proc/self/status");
  const std::string text((std::istreambuf_iterator<char>(status)), {});
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(R"(VmHWM:\s+(\d+) kB)"))) return -1;
  return std::stoll(match[1]) * 1024;
}

// Starts the peak over from the present resident size.
bool ResetPeakMemory() {
  // Writing "5" to clear_refs resets the peak resident size to the current one; flushing first
  // lets the stream's state report a failed write.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// One signed "/share/sync" from source address `from` (any 127.x.y.z is this computer): the
// reply's JSON body, or null when there was none.
json SyncFrom(int port, const std::string& from, std::string_view body) {
  // Binding to a chosen 127.x.y.z source before connecting makes the server see that address as
  // the peer, so one process can act as many hosts.
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  // On a failed bind or connect null is returned and UniqueFd closes the socket.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return nullptr;
  // Connection: close makes the server close after its reply, which is what ends ReadUntilClosed.
  std::string head = "POST /share/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : lanHttp::SignHttpHeader(kKey))
    head += name + ": " + value + "\r\n";
  head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n";
  // A refusal may come before the whole body is sent; what matters is the reply.
  if (velmo_test::SendAll(fd.get(), head)) velmo_test::SendAll(fd.get(), body);
  const std::string reply = velmo_test::ReadUntilClosed(fd.get(), std::chrono::seconds(60));
  const size_t bodyStart = reply.find("\r\n\r\n");
  if (bodyStart == std::string::npos) return nullptr;
  // Parsed without exceptions: a cut-off or non-JSON body yields a discarded value, so callers
  // test is_object.
  return json::parse(reply.substr(bodyStart + 4), nullptr, false);
}

// Sanitizers give every allocation shadow memory and a quarantine, so peak memory says
// something only in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPeakMemoryMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kPeakMemoryMeaningful = false;
#else
constexpr bool kPeakMemoryMeaningful = true;
#endif
#else
constexpr bool kPeakMemoryMeaningful = true;
#endif

// A valid record of about 59 MiB that passes every per-record limit: 10,000 shares (the cap)
// with titles of about 6 KB.
std::string LargeRecordText() {
  // The ip is left empty; the server stores the record under the connection's address anyway.
  std::string text = R"({"nick":"large","ip":"","share":[)";
  const std::string title(6050, 'L');
  // Each share is about 6,050 title bytes plus roughly 110 for the other fields, so 10,000 of them
  // make about 61.6 million bytes, some 59 MiB.
  for (int i = 1; i <= static_cast<int>(common::kMaxSharesPerHost); ++i) {
    if (i > 1) text += ',';
    text += R"({"shareId":)" + std::to_string(i) + R"(,"title":")" + title + std::to_string(i) +
            R"(.bin","localPath":"","ext":".bin","size":1,"expireTime":0,"ip":""})";
  }
  text += "]}";
  return text;
}

}  // namespace

// Eight senders of large valid records, each sending again as soon as it is answered, cost a
// bounded amount of memory in total (records in flight and the registry each have a budget);
// the twenty small hosts and this host stay listed throughout.
TEST_F(LanHttpTest, EightLargeSendersLeaveMemoryBoundedAndSmallHostsListed) {
  Start();
  const int port = service_->apiPort();
  const std::string large = LargeRecordText();
  // Larger than 58 MiB yet within kMaxSyncBodyBytes, so the body size alone cannot get it refused.
  ASSERT_GT(large.size(), size_t{58} << 20);
  ASSERT_LE(large.size(), common::kMaxSyncBodyBytes);

  auto small = [](int i) { return "127.0.1." + std::to_string(i + 1); };
  for (int i = 0; i < 20; ++i) {
    const json reply = SyncFrom(port, small(i), common::ToJsonText(MakeHost("", "small", 3)));
    ASSERT_EQ(reply.value("code", -1), 0) << small(i);
  }

  // Reset after the small hosts are in, so the measured growth covers only the large senders.
  ASSERT_TRUE(ResetPeakMemory()) << "/proc/self/clear_refs";
  const int64_t before = PeakMemory();
  ASSERT_GT(before, 0);
  std::atomic<int> answered{0}, misread{0};
  {
    // jthreads join when the block ends, so every sender has finished before the peak is read.
    std::vector<std::jthread> senders;
    for (int i = 0; i < 8; ++i) {
      // Each sender captures its own source address by value; the rest is shared by reference.
      senders.emplace_back([&, from = "127.0.2." + std::to_string(i + 1)] {
        for (int round = 0; round < 3; ++round) {
          const json reply = SyncFrom(port, from, large);
          // Refused for the budget (the reply may be lost to the close that ends an unread
          // body), or read whole: never misread.
          if (reply.is_object() && reply.value("code", -1) == 0) ++answered;
          // A bad-parameter reply would mean a valid record was read wrongly, for instance cut
          // short.
          if (reply.is_object() && reply.value("msg", "") == lanHttp::kBadParameter.text) ++misread;
        }
      });
    }
  }
  // Holding all eight records at once would take about 470 MiB on its own, so staying under 256
  // MiB shows they are not all kept together.
  const int64_t growth = PeakMemory() - before;
  if (kPeakMemoryMeaningful) {
    EXPECT_LT(growth, int64_t{256} << 20) << "peak memory grew by " << (growth >> 20) << " MiB";
  }
  EXPECT_GT(answered.load(), 0) << "no large record was taken in at all";
  EXPECT_EQ(misread.load(), 0);
  // With all replies in, no record is still counted as in flight.
  EXPECT_EQ(common::RecordsInFlight().held(), 0u);
  // Checked after the measurement, which it would otherwise disturb.
  EXPECT_TRUE(common::FromJsonText<common::HostData>(large).ok()) << "inside every limit";

  const common::HostMap hosts = Registry();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(hosts.count(small(i)), 1u) << small(i);
  EXPECT_EQ(hosts.count("10.0.0.1"), 1u);
  // The own entry's held bytes stay within the registry budget.
  EXPECT_LE(state_.hostRegistry.HeldBytes("10.0.0.1"), common::kMaxRegistryBytes);
  // "/host" still lists every small host. Its time is reported, not judged (bench/ does that).
  std::vector<double> took;
  for (int i = 0; i < 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto reply = Api().Post("/host", Signed(), "", "application/json");
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    ASSERT_TRUE(reply);
    const json list = json::parse(reply->body, nullptr, false);
    ASSERT_TRUE(list.contains("data")) << reply->body.substr(0, 200);
    for (int k = 0; k < 20; ++k) EXPECT_TRUE(list["data"]["host"].contains(small(k))) << small(k);
  }
  std::sort(took.begin(), took.end());
  // Twenty sorted samples: index 18, the nineteenth, is the 95th percentile; RecordProperty puts
  // it in the test report.
  RecordProperty("host_p95_ms", std::to_string(took[18]));
  // Shifting by 20 turns bytes into whole MiB, rounding down.
  RecordProperty("peak_growth_mib", std::to_string(growth >> 20));
}
