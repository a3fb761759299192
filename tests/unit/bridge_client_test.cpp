/*
 * Tests the command line's side of the bridge: how cli::ErrorOfReply turns a JSON error reply into
 * a base::Error, how BridgeClient::Call reports results, errors and refusals, and how EventStream
 * reads server-sent frames. BridgeStandIn sets up three routes on a loopback http::Server and
 * starts it when it is constructed. Tests then build clients from its Address, which pairs the
 * bound port with a token. The event route keeps every StreamChannel it opens, so the test can
 * push raw frame text to all open streams or close them all, which is how a stream is made to end.
 */
#include "cli/bridge_client.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/server.h"
#include "http/stream_channel.h"
#include "loopback_http.h"
#include "protocol/protocol.h"

namespace {

using base::ErrorKind;
using cli::Json;

// The command line reads back what the bridge sends: the text as given, the kind by its wire
// name, the message code.
TEST(BridgeClientTest, AnErrorReplyKeepsItsKindAndCode) {
  // Each case pairs a raw reply body with the kind, text and code ErrorOfReply must read from it;
  // a reply whose code is missing or not a string yields the code "other", while a known code
  // string is kept even when the kind is unknown.
  struct Case {
    const char* what;
    const char* reply;
    ErrorKind kind;
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"a bad argument",
       R"({"error":"invalid arguments: x","kind":"invalid","code":"invalid_arguments"})",
       ErrorKind::kInvalid, "invalid arguments: x", "invalid_arguments"},
      {"a cancelled dialog", R"({"error":"dialog canceled","kind":"canceled","code":"canceled"})",
       ErrorKind::kCanceled, "dialog canceled", "canceled"},
      {"no such share",
       R"({"error":"本地文件已被删除，请重新下载。","kind":"not_found","code":"not_found"})",
       ErrorKind::kNotFound, "本地文件已被删除，请重新下载。", "not_found"},
      // An instance from before the kinds, or from after a kind this side knows: no kind to act on.
      {"no kind at all", R"({"error":"参数错误"})", ErrorKind::kOther, "参数错误", "other"},
      {"a kind from the future", R"({"error":"x","kind":"quota_spent","code":"q"})",
       ErrorKind::kOther, "x", "q"},
      {"a kind that is no text", R"({"error":"x","kind":3,"code":null})", ErrorKind::kOther, "x",
       "other"},
  };
  for (const auto& [what, reply, kind, text, code] : cases) {
    // Json::parse throws on text that is not JSON; every reply in the table is valid JSON, so only
    // the error mapping is under test.
    const base::Error error = cli::ErrorOfReply(Json::parse(reply));
    EXPECT_EQ(error.kind(), kind) << what;
    EXPECT_EQ(error.text(), text) << what;
    EXPECT_EQ(error.code(), code) << what;
  }
}

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// The bridge's wire side as the command line sees it: commands answered from the token, the
// event stream confirmed with ": connected" and fed by the test.
class BridgeStandIn {
 public:
  BridgeStandIn() {
    server_.Route("POST", std::string(protocol::kPathBridgeCall) + "Echo",
                  [](const http::Request& request, http::Response& response) {
                    // Calls carry the token in a header, while the event route checks a query
                    // parameter; a mismatch gets a bare 401 with no body, which Call turns into a
                    // kUnavailable error.
                    if (request.Header(protocol::kHeaderToken) != kToken) {
                      response.status = 401;
                      return;
                    }
                    // The request body is wrapped unchanged as "result", so the array that Call
                    // sends comes back equal to itself.
                    response.SetContent(R"({"result":)" + request.body + "}", "application/json");
                  });
    server_.Route("POST", std::string(protocol::kPathBridgeCall) + "Fail",
                  [](const http::Request&, http::Response& response) {
                    // This route answers every request with an error envelope and does not check
                    // the token.
                    response.SetContent(R"({"error":"参数错误","kind":"invalid","code":"x"})",
                                        "application/json");
                  });
    server_.Route("GET", std::string(protocol::kPathBridgeEvents),
                  [this](const http::Request& request, http::Response& response) {
                    if (request.Param(protocol::kParamToken) != kToken) {
                      response.status = 401;
                      return;
                    }
                    auto channel = std::make_shared<http::StreamChannel>(64);
                    // The comment is pushed before the channel is handed to the response, so it is
                    // the first text each opened stream receives.
                    channel->Push(": connected\n\n");
                    response.stream = channel;
                    std::lock_guard lock(mutex_);
                    // Kept under mutex_ because this handler runs on a server thread, while
                    // PushToAll and CloseAll run on the test thread.
                    channels_.push_back(std::move(channel));
                  });
    EXPECT_FALSE(server_.Start());
  }
  cli::BridgeAddress Address(std::string token = kToken) const {
    return {"http://127.0.0.1:" + std::to_string(server_.port()), std::move(token)};
  }
  void PushToAll(const std::string& piece) {
    std::lock_guard lock(mutex_);
    for (const auto& channel : channels_) channel->Push(piece);
  }
  void CloseAll() {
    std::lock_guard lock(mutex_);
    for (const auto& channel : channels_) channel->Close();
  }

 private:
  http::Server server_{velmo_test::LoopbackServerOptions()};
  std::mutex mutex_;  // guards channels_
  std::vector<std::shared_ptr<http::StreamChannel>> channels_;
};

TEST(BridgeClientCall, ResultsErrorsAndRefusalsComeBackAsTheCommandLineReportsThem) {
  BridgeStandIn bridge;
  const cli::BridgeClient client(bridge.Address());
  const base::Result<Json> echoed = client.Call("Echo", Json::array({"a", 1}));
  ASSERT_TRUE(echoed.ok()) << echoed.error().text();
  EXPECT_EQ(echoed.value(), Json::array({"a", 1}));

  const base::Result<Json> failed = client.Call("Fail", Json::array());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kInvalid);
  EXPECT_EQ(failed.error().text(), "参数错误");

  // A stale ui.url (another token) is an instance that is not this one.
  const cli::BridgeClient stale(bridge.Address(std::string(32, '0')));
  const base::Result<Json> refused = stale.Call("Echo", Json::array());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);
  // Only a substring is checked, so the error text may carry more context around the status line.
  EXPECT_NE(refused.error().text().find("服务器错误状态码为401 Unauthorized"), std::string::npos)
      << refused.error().text();
}

TEST(BridgeClientEvents, EventsArriveInOrderAndTheStreamEndsWithTheInstance) {
  using namespace std::chrono_literals;
  BridgeStandIn bridge;
  // With a wrong token the event route answers 401 and never sends the connected comment, so Open
  // fails.
  EXPECT_FALSE(cli::EventStream::Open(bridge.Address(std::string(32, '0')), 5s).ok());

  base::Result<std::unique_ptr<cli::EventStream>> opened =
      cli::EventStream::Open(bridge.Address(), 5s);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  cli::EventStream& stream = *opened.value();
  // A frame split across pieces, and two in one piece.
  bridge.PushToAll("event: velmo:progress\ndata: {\"Fin");
  // This piece completes the first frame and then carries two whole frames; the last one has no
  // event line, so it must come back under the name "message", and its data is not JSON, so it
  // comes back as a JSON string.
  bridge.PushToAll("ish\":5}\n\nevent: velmo:done\ndata: 1\n\ndata: plain text\n\n");
  const std::array<std::pair<const char*, Json>, 3> expected{{
      {"velmo:progress", Json{{"Finish", 5}}},
      {"velmo:done", Json(1)},
      {"message", Json("plain text")},
  }};
  for (const auto& [name, data] : expected) {
    const std::optional<cli::BridgeEvent> event = stream.Next(10s);
    ASSERT_TRUE(event.has_value()) << name;
    EXPECT_EQ(event->name, name);
    EXPECT_EQ(event->data, data) << name;
  }
  EXPECT_FALSE(stream.Ended());
  bridge.CloseAll();
  EXPECT_FALSE(stream.Next(10s).has_value());
  EXPECT_TRUE(stream.Ended());
}

}  // namespace
