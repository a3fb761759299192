/*
 * Tests shell::Bridge, the loopback HTTP server that serves an embedded page, runs named commands,
 * streams events and carries page dialogs, file drops and folder listings. The BridgeTest fixture
 * starts a bridge on a temporary data folder with a few test commands. Requests go through
 * testhttp::Client with the token header from Auth, and EventReader reads GET /bridge/events on
 * its own thread, the way a page would. Dialog tests start a PageDialogs call with std::async,
 * wait for its "velmo:dialog" event and answer it by POST to /bridge/dialog/<id>. BridgeUploadTest
 * adds a share folder, an UploadIntake over a FaultyShareDisk and an AddSharePaths command that
 * records what it was asked to share.
 */
#include "shell/bridge.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loopback_http.h"
#include "test_http_client.h"

#include "http/embedded_files.h"
#include "lanHttp/upload_intake.h"
#include "share_disk_faults.h"
#include "shell/event_stream.h"
#include "shell/folder_listing.h"
#include "shell/page_dialogs.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using shell::Bridge;
using shell::BridgeOptions;

// Guards against a hang when something is broken; never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(20);

// Makes a uniquely named folder under the system temp path and removes it, with everything in it,
// when destroyed; errors from remove_all are ignored, so cleanup never fails a test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmo-bridge-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable
    // std::string and its data() is passed.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

constexpr std::string_view kIndex = "<!doctype html><title>Velmo</title>";
constexpr std::string_view kScript = "console.log('页面');";
// Each Entry points into the string_view constants above, which live at namespace scope and so
// outlive the EmbeddedFiles built from them.
const std::array<http::EmbeddedFiles::Entry, 2> kPageEntries{{
    {"index.html", reinterpret_cast<const unsigned char*>(kIndex.data()), kIndex.size()},
    {"assets/app-1a2b.js", reinterpret_cast<const unsigned char*>(kScript.data()), kScript.size()},
}};
const http::EmbeddedFiles& PageFiles() {
  // A function-local static, built once on first use and shared by every bridge the tests start.
  static const http::EmbeddedFiles files(kPageEntries);
  return files;
}

// One parsed frame: its event name and its data line parsed as JSON, which is a discarded value
// when the line did not parse.
struct SseEvent {
  std::string name;
  json data;
};

// The page's side of GET /bridge/events: reads the stream on its own thread and keeps every
// event (each data line parsed as JSON) and the number of comment lines.
class EventReader {
 public:
  EventReader(uint16_t port, std::string path) {
    // The lambda captures port and path by value, because the thread outlives the constructor's
    // arguments.
    thread_ = std::thread([this, port, path] {
      testhttp::Client client("127.0.0.1", port);
      // The read timeout is longer than kPatience, so the waits below give up before the client
      // does.
      client.set_read_timeout(30, 0);
      // What browsers send: the stream must still not be compressed (and so held back).
      testhttp::Headers headers{{"Accept-Encoding", "gzip, deflate, br"}};
      auto result = client.Get(
          path.c_str(), headers,
          [this](const testhttp::Response& response) {
            std::lock_guard lock(mutex_);
            status_ = response.status;
            contentEncoding_ = response.get_header_value("Content-Encoding");
            contentType_ = response.get_header_value("Content-Type");
            return true;
          },
          [this](const char* data, size_t size) {
            Consume(std::string_view(data, size));
            // Checked once per received chunk, so setting quit_ stops the read at the next chunk.
            return !quit_;
          });
      std::lock_guard lock(mutex_);
      // A status from the result is used only when no headers arrived, for example when the
      // request failed before any reply.
      if (status_ == 0 && result) status_ = result->status;
      ended_ = true;
      // Setting ended_ and waking waiters lets WaitFor return false at once, instead of waiting
      // out kPatience on a stream that is gone.
      changed_.notify_all();
    });
  }
  ~EventReader() {
    // quit_ is set before the join, but the reader thread only sees it in the content receiver, so
    // the join waits until the next chunk, the end of the stream or the read timeout.
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Waits until `ready` holds for the events seen so far; false when the stream ended first.
  bool WaitFor(const std::function<bool(const std::vector<SseEvent>&, int comments)>& ready) {
    std::unique_lock lock(mutex_);
    // wait_for returns false after kPatience, and the ready() after && makes the result false as
    // well when the wait stopped only because the stream ended.
    return changed_.wait_for(lock, kPatience, [&] {
      return ready(events_, comments_) || ended_;
    }) && ready(events_, comments_);
  }
  bool WaitConnected() {
    // Any comment line counts as connected.
    return WaitFor([](const auto&, int comments) { return comments > 0; });
  }
  bool WaitForEvents(std::size_t count) {
    // The count is cumulative over every event seen since the reader started, not only new ones.
    return WaitFor([count](const auto& events, int) { return events.size() >= count; });
  }
  bool WaitEnded() {
    std::unique_lock lock(mutex_);
    // Waits only for the end of the stream, whatever events arrived.
    return changed_.wait_for(lock, kPatience, [&] { return ended_; });
  }
  std::vector<SseEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int status() {
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::string contentEncoding() {
    std::lock_guard lock(mutex_);
    return contentEncoding_;
  }
  std::string contentType() {
    std::lock_guard lock(mutex_);
    return contentType_;
  }
  int badFrames() {
    std::lock_guard lock(mutex_);
    return badFrames_;
  }

 private:
  // Appends the chunk, then takes off every complete frame, each ending in a blank line, and
  // leaves a partial frame in buffer_ for the next chunk. For example, the buffer "event: a\ndata:
  // 1\n\nev" finds "\n\n" at 16, takes the 17-character frame "event: a\ndata: 1\n", erases 18
  // characters and keeps "ev".
  void Consume(std::string_view data) {
    std::lock_guard lock(mutex_);
    buffer_ += data;
    for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
      // The frame keeps its final newline, so find('\n') ends every line, the last one included.
      std::string frame = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 2);
      SseEvent event;
      bool hasData = false;
      for (std::size_t start = 0; start < frame.size();) {
        auto lineEnd = frame.find('\n', start);
        std::string line = frame.substr(start, lineEnd - start);
        start = lineEnd + 1;
        // A line starting with a colon is a server-sent-events comment, such as the connected
        // comment or a keep-alive.
        if (line.rfind(':', 0) == 0) {
          ++comments_;
        } else if (line.rfind("event: ", 0) == 0) {
          event.name = line.substr(7);
        } else if (line.rfind("data: ", 0) == 0) {
          // A second data line in one frame counts as a bad frame, and its value replaces the
          // first.
          if (hasData) ++badFrames_;  // one event carries exactly one data line
          // Parsing with exceptions off: text that is not JSON gives a discarded value, which is
          // counted as bad instead of throwing on the reader thread.
          event.data = json::parse(line.substr(6), nullptr, false);
          hasData = true;
          if (event.data.is_discarded()) ++badFrames_;
        } else if (line.rfind("retry: ", 0) != 0) {
          ++badFrames_;
        }
      }
      // A frame with only comments or retry lines adds no event; an event that lacks its name or
      // its data is still kept but counted as bad.
      if (!event.name.empty() || hasData) {
        if (event.name.empty() || !hasData) ++badFrames_;
        events_.push_back(std::move(event));
      }
    }
    // Notifies after every chunk, even one without a complete frame, because each waiter checks
    // its own condition again.
    changed_.notify_all();
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::string buffer_;
  std::vector<SseEvent> events_;
  int comments_ = 0;
  int badFrames_ = 0;
  int status_ = 0;
  std::string contentEncoding_;
  std::string contentType_;
  bool ended_ = false;
  // Atomic because the content receiver reads it without taking mutex_.
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { StartBridge({}); }

  // Replaces the fixture's bridge by one with different options (dialog timeout, ...).
  void StartBridge(BridgeOptions options) {
    // The old bridge is stopped before the new one is made; the new one gets the same dataDir_, so
    // its ui.url takes the place of the old one's.
    if (bridge_) bridge_->Stop();
    options.dataDir = dataDir_.path().string();
    options.printUrl = false;
    // Short enough that an idle stream carries several keep-alive comments within a test.
    options.keepAliveInterval = std::chrono::milliseconds(100);
    bridge_ = std::make_unique<Bridge>(PageFiles(), options);
    // Echo returns its arguments, Fail gives an error with no kind, Cancel gives the
    // dialog-cancelled error, Refuse gives its own kind and code, and Count increments runs_, so
    // tests can tell whether a command really ran.
    bridge_->RegisterCommand("Echo", [](const json& args) -> base::Result<json> { return args; });
    bridge_->RegisterCommand("Fail", [](const json&) -> base::Result<json> {
      return base::Error("未找到本地数据缓存。");
    });
    bridge_->RegisterCommand(
        "Cancel", [](const json&) -> base::Result<json> { return app::DialogCanceled(); });
    bridge_->RegisterCommand("Refuse", [](const json&) -> base::Result<json> {
      return base::Error(base::ErrorKind::kNoPermission, "没有权限", "share_denied");
    });
    bridge_->RegisterCommand("Count",
                             [this](const json&) -> base::Result<json> { return json(++runs_); });
    bridge_->RegisterCommand("Strict", [](const json& args) -> base::Result<json> {
      // json::at and get<int> throw on a missing element or a non-number, which is how a request
      // with ["x"] produces a throwing command.
      return json(args.at(0).get<int>() + 1);  // throws on a wrong argument type, as a bug would
    });
    // An ASSERT in a void helper returns only from StartBridge; the calling test goes on, which
    // gtest allows for helpers.
    ASSERT_TRUE(bridge_->Start().ok());
  }

  testhttp::Client Client() const {
    // A new client for each request, so no connection state carries over between requests.
    testhttp::Client client("127.0.0.1", bridge_->port());
    client.set_read_timeout(30, 0);
    return client;
  }
  testhttp::Headers Auth() const { return {{"X-Velmo-Token", bridge_->token()}}; }

  testhttp::Result Post(const std::string& path, const std::string& body,
                        const testhttp::Headers& headers) const {
    return Client().Post(path.c_str(), headers, body, "application/json");
  }
  testhttp::Result Post(const std::string& path, const json& body) const {
    return Post(path, body.dump(), Auth());
  }
  // The event route takes the token in the query, unlike calls, where a query token alone is
  // refused (see the "token only in the query" case).
  std::string EventsPath() const { return "/bridge/events?token=" + bridge_->token(); }

  TempDir dataDir_;
  std::atomic<int> runs_{0};
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, RefusesWrongTokenOrForeignHostBeforeAnythingRuns) {
  const std::string token = bridge_->token();
  std::string flipped = token;
  // Changes one character to another hex digit, so the forged token keeps the length and alphabet
  // of the real one and differs only in value.
  flipped[5] = flipped[5] == 'a' ? 'b' : 'a';
  const std::string port = std::to_string(bridge_->port());
  struct Case {
    const char* what;
    std::string method, path;
    testhttp::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "POST", "/bridge/call/Count", {}, 401},
      {"empty token", "POST", "/bridge/call/Count", {{"X-Velmo-Token", ""}}, 401},
      {"one character off", "POST", "/bridge/call/Count", {{"X-Velmo-Token", flipped}}, 401},
      {"prefix of the token",
       "POST",
       "/bridge/call/Count",
       {{"X-Velmo-Token", token.substr(0, 16)}},
       401},
      {"token only in the query", "POST", "/bridge/call/Count?token=" + token, {}, 401},
      {"foreign host",
       "POST",
       "/bridge/call/Count",
       {{"X-Velmo-Token", token}, {"Host", "evil.example:" + port}},
       403},
      {"loopback without port",
       "POST",
       "/bridge/call/Count",
       {{"X-Velmo-Token", token}, {"Host", "127.0.0.1"}},
       403},
      {"other port",
       "POST",
       "/bridge/call/Count",
       {{"X-Velmo-Token", token}, {"Host", "127.0.0.1:1"}},
       403},
      {"rebinding name on a static file", "GET", "/", {{"Host", "evil.example:" + port}}, 403},
      {"foreign origin",
       "POST",
       "/bridge/call/Count",
       {{"X-Velmo-Token", token}, {"Origin", "http://evil.example"}},
       403},
      {"origin of another loopback port",
       "POST",
       "/bridge/call/Count",
       {{"X-Velmo-Token", token}, {"Origin", "http://127.0.0.1:1"}},
       403},
      {"opaque origin",
       "POST",
       "/bridge/call/Count",
       {{"X-Velmo-Token", token}, {"Origin", "null"}},
       403},
      {"foreign origin on a static file", "GET", "/", {{"Origin", "http://evil.example"}}, 403},
      {"own origin and a second one",
       "POST",
       "/bridge/call/Count",
       {{"X-Velmo-Token", token},
        {"Origin", "http://127.0.0.1:" + port},
        {"Origin", "http://evil.example"}},
       403},
      {"the page's own origin",
       "POST",
       "/bridge/call/Count",
       {{"X-Velmo-Token", token}, {"Origin", "http://127.0.0.1:" + port}},
       200},
      {"events with a wrong token", "GET", "/bridge/events?token=" + flipped, {}, 401},
      {"fs/list without token", "POST", "/bridge/fs/list", {}, 401},
      {"dialog without token", "POST", "/bridge/dialog/x", {}, 401},
      {"localhost with token",
       "POST",
       "/bridge/call/Count",
       {{"X-Velmo-Token", token}, {"Host", "localhost:" + port}},
       200},
      {"loopback with token", "POST", "/bridge/call/Count", {{"X-Velmo-Token", token}}, 200},
  };
  // The three 200 cases each run Count once, so runs_ must end at 3; a higher value means a
  // refused request still reached its command.
  int admitted = 0;
  for (const auto& [what, method, path, headers, status] : cases) {
    auto client = Client();
    auto result = method == "GET" ? client.Get(path.c_str(), headers)
                                  : client.Post(path.c_str(), headers, "[]", "application/json");
    ASSERT_TRUE(result) << what;
    EXPECT_EQ(result->status, status) << what;
    if (status == 200) ++admitted;
  }
  EXPECT_EQ(runs_.load(), admitted) << "a refused request ran its command";
}

// Two Host fields, written byte by byte (a client library sends one at most): refused
// whatever their values, before the command runs.
TEST_F(BridgeTest, RefusesARequestWithTwoHostFields) {
  // Covers our host first, our host second, and our host twice, so the refusal cannot depend on
  // which field is read.
  const std::string ours = "127.0.0.1:" + std::to_string(bridge_->port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ours, "evil.example"},
      {"evil.example", ours},
      {ours, ours},
  };
  for (const auto& [first, second] : cases) {
    platform::UniqueFd fd = velmo_test::ConnectLoopback(bridge_->port());
    ASSERT_TRUE(fd.valid());
    // Connection: close makes the server end the connection after its reply, which is what
    // ReadUntilClosed waits for.
    ASSERT_TRUE(velmo_test::SendAll(
        fd.get(), "POST /bridge/call/Count HTTP/1.1\r\nHost: " + first + "\r\nHost: " + second +
                      "\r\nX-Velmo-Token: " + bridge_->token() +
                      "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                      "Connection: close\r\n\r\n[]"));
    const std::string reply = velmo_test::ReadUntilClosed(fd.get(), std::chrono::seconds(10));
    // The server core may refuse the request itself (400); the bridge does otherwise (403).
    EXPECT_THAT(reply, ::testing::AnyOf(::testing::StartsWith("HTTP/1.1 403"),
                                        ::testing::StartsWith("HTTP/1.1 400")))
        << first << " / " << second;
  }
  // None of the three requests may have run Count, whichever status refused it.
  EXPECT_EQ(runs_.load(), 0);
}

TEST_F(BridgeTest, CallRepliesWithResultOrErrorEnvelope) {
  struct Case {
    std::string command, body;
    int status;
    json reply;  // null: only the status matters
  };
  const std::vector<Case> cases = {
      {"Echo",
       R"([1,"二",{"x":[true]}])",
       200,
       {{"result", json::array({1, "二", {{"x", {true}}}})}}},
      {"Echo", "[]", 200, {{"result", json::array()}}},
      // An error carries its text, its kind and a message code: the command's own, else the
      // kind's name.
      {"Fail",
       "[]",
       200,
       {{"error", "未找到本地数据缓存。"}, {"kind", "other"}, {"code", "other"}}},
      {"Cancel",
       "[]",
       200,
       {{"error", "dialog canceled"}, {"kind", "canceled"}, {"code", "canceled"}}},
      {"Refuse",
       "[]",
       200,
       {{"error", "没有权限"}, {"kind", "no_permission"}, {"code", "share_denied"}}},
      {"NoSuchCommand",
       "[]",
       200,
       {{"error", "unknown command: NoSuchCommand"},
        {"kind", "invalid"},
        {"code", "unknown_command"}}},
      {"Strict", "[41]", 200, {{"result", 42}}},
      {"Echo", "[1,", 400, nullptr},
      {"Echo", R"({"not":"an array"})", 400, nullptr},
      {"Echo", "", 400, nullptr},
  };
  for (const auto& [command, body, status, reply] : cases) {
    auto result = Post("/bridge/call/" + command, body, Auth());
    ASSERT_TRUE(result) << command << " " << body;
    EXPECT_EQ(result->status, status) << command << " " << body;
    // Checked on every reply, including the 400 replies to bodies that are not JSON arrays.
    EXPECT_THAT(result->get_header_value("Content-Type"),
                ::testing::StartsWith("application/json"));
    if (!reply.is_null()) {
      // Compared as text, so the order of the keys ("error" first) holds too.
      EXPECT_EQ(result->body, reply.dump()) << command << " " << body;
    }
  }
  // Commands answer bad arguments themselves; one that throws anyway (a bug) gets a 500 reply,
  // not a crash, and the bridge goes on serving.
  auto strict = Post("/bridge/call/Strict", R"(["x"])", Auth());
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->status, 500);
  EXPECT_EQ(json::parse(strict->body), json({{"error", "internal error"}}));
  // A normal call after the 500 proves the bridge still serves commands.
  auto after = Post("/bridge/call/Strict", "[41]", Auth());
  ASSERT_TRUE(after);
  EXPECT_EQ(json::parse(after->body), json({{"result", 42}}));
}

TEST_F(BridgeTest, CommandsRunConcurrently) {
  // Each call waits until both are inside their command: it only succeeds when the two run
  // on different workers at the same time.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bridge_->RegisterCommand("Meet", [&](const json&) -> base::Result<json> {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    if (!changed.wait_for(lock, kPatience, [&] { return inside >= 2; })) {
      return base::Error("alone");
    }
    return json(true);
  });
  // The first call runs on another thread and the second on this one; both block in Meet until
  // inside reaches 2, so if commands ran one after another each would wait out kPatience and
  // return "alone".
  auto first =
      std::async(std::launch::async, [&] { return Post("/bridge/call/Meet", "[]", Auth()); });
  auto second = Post("/bridge/call/Meet", "[]", Auth());
  auto firstResult = first.get();
  ASSERT_TRUE(second && firstResult);
  EXPECT_EQ(json::parse(second->body), json({{"result", true}}));
  EXPECT_EQ(json::parse(firstResult->body), json({{"result", true}}));
}

TEST_F(BridgeTest, NoCrossOriginHeaderOnAnyReply) {
  const std::string port = std::to_string(bridge_->port());
  const testhttp::Headers origin{{"Origin", "http://evil.example"}};
  std::vector<testhttp::Result> replies;
  replies.push_back(Client().Get("/", origin));
  replies.push_back(Client().Get("/missing", origin));
  replies.push_back(Post("/bridge/call/Echo", "[]",
                         {{"X-Velmo-Token", bridge_->token()}, {"Origin", "http://evil.example"}}));
  replies.push_back(Post("/bridge/call/Echo", "[]", origin));
  replies.push_back(Post("/bridge/call/Echo", "[", Auth()));
  replies.push_back(Client().Get("/", {{"Host", "evil.example:" + port}}));
  replies.push_back(
      Client().Options("/bridge/call/Echo", {{"Origin", "http://evil.example"},
                                             {"Access-Control-Request-Method", "POST"},
                                             {"Access-Control-Request-Headers", "x-velmo-token"}}));
  replies.push_back(Post("/bridge/fs/list", json{{"path", dataDir_.path().string()}}));
  // Covers a static page, a missing file, an accepted call with a foreign Origin, a call without a
  // token, a bad body, a foreign Host, a preflight OPTIONS and a folder listing.
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply);
    for (const auto& [name, value] : reply->headers) {
      std::string lower = name;
      // The cast to unsigned char keeps std::tolower defined for bytes above 127; names are
      // lowercased because header names compare without regard to case.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_NE(lower.rfind("access-control-", 0), 0u)
          << name << ": " << value << " (status " << reply->status << ")";
    }
  }
}

TEST_F(BridgeTest, ServesEmbeddedPageWithoutToken) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string_view body;
  };
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", kIndex},
      {"/index.html", 200, "text/html; charset=utf-8", kIndex},
      {"/assets/app-1a2b.js", 200, "text/javascript; charset=utf-8", kScript},
      {"/assets/missing.js", 404, "", ""},
      {"/../index.html", 404, "", ""},
  };
  for (const auto& [path, status, type, body] : cases) {
    auto result = Client().Get(path.c_str());
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, status) << path;
    // For failed requests only the status is checked.
    if (status != 200) continue;
    EXPECT_EQ(result->get_header_value("Content-Type"), type) << path;
    EXPECT_EQ(result->body, body) << path;
  }
  // Under /bridge/ a token is needed even for something that does not exist.
  auto hidden = Client().Get("/bridge/nothing");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->status, 401);
}

TEST_F(BridgeTest, UrlFileIsOwnerOnlyAndHoldsTheUrl) {
  // The token is 32 lowercase hex digits, and the page URL carries it as a query parameter.
  EXPECT_THAT(bridge_->url(),
              ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]{32}"));
  EXPECT_EQ(bridge_->url(),
            "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/?token=" + bridge_->token());
  const fs::path file = dataDir_.path() / "ui.url";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner's read and write bits may be set.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, bridge_->url());
  // A second run overwrites a stale file of the first, still owner-only.
  bridge_->Stop();
  // Stop removes the file, so the stale one written next is clearly left over from an earlier run.
  EXPECT_FALSE(fs::exists(file));
  {
    std::ofstream stale(file);
    stale << "stale";
  }
  // Gives the stale file every permission bit, so the new bridge must reset the mode as well as
  // the content.
  fs::permissions(file, fs::perms::all);
  StartBridge({});
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream again(file);
  std::getline(again, line);
  EXPECT_EQ(line, bridge_->url());
}

TEST_F(BridgeTest, EveryEventFromManyThreadsArrivesIntact) {
  EventReader reader(bridge_->port(), EventsPath());
  ASSERT_TRUE(reader.WaitConnected());
  EXPECT_EQ(reader.status(), 200);
  EXPECT_THAT(reader.contentType(), ::testing::StartsWith("text/event-stream"));
  // Empty even though the reader asks for gzip, because a compressed stream could be held back
  // instead of being delivered frame by frame.
  EXPECT_EQ(reader.contentEncoding(), "");

  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        bridge_->Emit("DownLoadTaskEvent",
                      {{"thread", t}, {"seq", i}, {"text", "第一行\n第二行 \"quoted\" \\ end"}});
      }
    });
  }
  for (auto& emitter : emitters) emitter.join();
  // 8 threads times 100 events makes 800 events, all of which must arrive.
  ASSERT_TRUE(reader.WaitForEvents(kThreads * kPerThread));

  std::set<std::pair<int, int>> seen;
  for (const auto& event : reader.events()) {
    EXPECT_EQ(event.name, "DownLoadTaskEvent");
    ASSERT_TRUE(event.data.is_object());
    EXPECT_EQ(event.data["text"], "第一行\n第二行 \"quoted\" \\ end");
    // Each (thread, seq) pair may occur once; together with the size check below, this shows no
    // event was duplicated or lost.
    EXPECT_TRUE(seen.emplace(event.data["thread"].get<int>(), event.data["seq"].get<int>()).second)
        << "duplicate " << event.data.dump();
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(reader.badFrames(), 0);
}

TEST_F(BridgeTest, LaterConnectionGetsLaterEventsAndIdleStreamsAreKeptAlive) {
  EventReader early(bridge_->port(), EventsPath());
  ASSERT_TRUE(early.WaitConnected());
  bridge_->Emit("FindHost", {{"ip", "10.0.0.1"}});
  ASSERT_TRUE(early.WaitForEvents(1));

  // Connects only after FindHost was delivered, so that event must not be replayed to this reader.
  EventReader late(bridge_->port(), EventsPath());
  ASSERT_TRUE(late.WaitConnected());
  bridge_->Emit("HostLeaveGroup", "10.0.0.1");
  ASSERT_TRUE(early.WaitForEvents(2));
  ASSERT_TRUE(late.WaitForEvents(1));

  auto lateEvents = late.events();
  ASSERT_EQ(lateEvents.size(), 1u);
  EXPECT_EQ(lateEvents[0].name, "HostLeaveGroup");
  EXPECT_EQ(lateEvents[0].data, "10.0.0.1");
  EXPECT_EQ(early.events()[0].name, "FindHost");

  // Nothing more is emitted: the stream still carries keep-alive comments.
  EXPECT_TRUE(late.WaitFor([](const auto&, int comments) { return comments >= 3; }));
}

// Event streams hold no worker: with one worker, pages that connected and read nothing more
// (while events keep coming) leave a command answered.
TEST_F(BridgeTest, EventStreamsThatNeverReadLeaveCommandsAnswered) {
  BridgeOptions options;
  options.workers = 1;
  StartBridge(options);
  // The sockets stay in this vector until the test ends, so all 20 streams stay open without being
  // read.
  std::vector<platform::UniqueFd> pages;
  const std::string request = "GET " + EventsPath() +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) +
                              "\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    pages.push_back(velmo_test::ConnectLoopback(bridge_->port()));
    ASSERT_TRUE(velmo_test::SendAll(pages.back().get(), request));
  }
  // 200 events to each of the 20 unread streams, so their unsent data piles up while the single
  // worker must stay free for the call below.
  for (int i = 0; i < 200; ++i) bridge_->Emit("FindHost", {{"ip", "10.0.0." + std::to_string(i)}});
  auto result = Post("/bridge/call/Echo", R"(["still answered"])", Auth());
  ASSERT_TRUE(result);
  EXPECT_EQ(json::parse(result->body), json({{"result", {"still answered"}}}));
}

TEST_F(BridgeTest, StopEndsEventStreams) {
  EventReader reader(bridge_->port(), EventsPath());
  ASSERT_TRUE(reader.WaitConnected());
  bridge_->Stop();
  EXPECT_TRUE(reader.WaitEnded());
  // The stream is already gone, so this only checks that Emit after Stop returns normally.
  bridge_->Emit("FindHost", json::object());  // after Stop: goes nowhere, must not fail
}

// The page's part of a dialog: waits for "velmo:dialog", checks it, answers it.
struct DialogCase {
  const char* what;
  // true for SaveFile, false for OpenFiles.
  bool save;
  // The body the page posts in reply to the dialog.
  json answer;
  // The status expected for that reply.
  int answerStatus;
  std::vector<std::string> chosen;  // empty: the dialog ends cancelled
};

// Open results are normalized ("/data/sub/../b.txt" becomes "/data/b.txt"); a save keeps only the
// first path it is given.
TEST_F(BridgeTest, DialogIsAnsweredOrCancelledByThePage) {
  const std::vector<DialogCase> cases = {
      {"open two files",
       false,
       {{"paths", {"/data/a.txt", "/data/sub/../b.txt"}}},
       200,
       {"/data/a.txt", "/data/b.txt"}},
      {"open cancelled", false, {{"cancel", true}}, 200, {}},
      {"save takes the first path",
       true,
       {{"paths", {"/data/out.bin", "/data/other"}}},
       200,
       {"/data/out.bin"}},
      {"save cancelled", true, {{"cancel", true}}, 200, {}},
  };
  EventReader reader(bridge_->port(), EventsPath());
  ASSERT_TRUE(reader.WaitConnected());
  // The reader's event list grows across cases, so each case waits for one more event than the one
  // before and takes the last.
  std::size_t shown = 0;
  for (const auto& [what, save, answer, answerStatus, chosen] : cases) {
    auto& dialogs = bridge_->pageDialogs();
    // save is captured by copy because a structured binding cannot be captured by a C++17 lambda;
    // the save branch wraps its single path in a vector so both branches return the same type.
    auto waiting = std::async(std::launch::async, [&, save = save]() {
      if (save) {
        auto result = dialogs.SaveFile("/data/proposed name.bin");
        return base::Result<std::vector<std::string>>(
            result.ok() ? std::vector<std::string>{result.value()} : std::vector<std::string>{},
            result.error());
      }
      return dialogs.OpenFiles("/data");
    });
    ASSERT_TRUE(reader.WaitForEvents(++shown)) << what;
    const SseEvent request = reader.events().back();
    EXPECT_EQ(request.name, "velmo:dialog") << what;
    EXPECT_EQ(request.data["kind"], save ? "save-file" : "open-files") << what;
    EXPECT_EQ(request.data["path"], save ? "/data/proposed name.bin" : "/data") << what;
    const std::string id = request.data["id"];

    // An unknown id is answered with 404 and leaves the real dialog waiting, so the answer that
    // follows still resolves it.
    auto unknown = Post("/bridge/dialog/not-" + id, answer);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404) << what;
    auto reply = Post("/bridge/dialog/" + id, answer);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, answerStatus) << what;

    auto result = waiting.get();
    if (chosen.empty()) {
      EXPECT_EQ(result.error().text(), "dialog canceled") << what;
      EXPECT_EQ(result.error().kind(), base::ErrorKind::kCanceled) << what;
    } else {
      ASSERT_TRUE(result.ok()) << what << ": " << result.error().text();
      EXPECT_EQ(result.value(), chosen) << what;
    }
    // Once a dialog is answered its id is gone, so a second answer finds nothing.
    auto again = Post("/bridge/dialog/" + id, answer);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404) << what << ": answered twice";
  }
}

TEST_F(BridgeTest, MalformedDialogAnswersAreRefusedAndTheDialogKeepsWaiting) {
  EventReader reader(bridge_->port(), EventsPath());
  ASSERT_TRUE(reader.WaitConnected());
  // Starts a dialog with an empty start path; the test uses only its id and its result.
  auto waiting =
      std::async(std::launch::async, [this] { return bridge_->pageDialogs().OpenFiles(""); });
  ASSERT_TRUE(reader.WaitForEvents(1));
  const std::string id = reader.events()[0].data["id"];
  // An empty object, an empty list, a relative path, a path that is not a string, paths that are
  // not a list, a cancel flag of false, a body that is a list, and broken JSON: each must be
  // refused with 400.
  const std::vector<std::string> bad = {
      R"({})",
      R"({"paths":[]})",
      R"({"paths":["relative/a.txt"]})",
      R"({"paths":[7]})",
      R"({"paths":"/a"})",
      R"({"cancel":false})",
      R"(["/a"])",
      R"({"paths":[)",
  };
  for (const auto& body : bad) {
    auto reply = Post("/bridge/dialog/" + id, body, Auth());
    ASSERT_TRUE(reply) << body;
    EXPECT_EQ(reply->status, 400) << body;
  }
  // After all the refusals the dialog is still open, and a valid answer resolves it.
  auto good = Post("/bridge/dialog/" + id, json{{"paths", {"/x"}}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  auto result = waiting.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), std::vector<std::string>{"/x"});
}

TEST_F(BridgeTest, UnansweredDialogTimesOutAsCancelled) {
  BridgeOptions options;
  // With a 20 ms timeout, SaveFile below returns cancelled on the test thread without any answer.
  options.dialogTimeout = std::chrono::milliseconds(20);
  StartBridge(options);
  EventReader reader(bridge_->port(), EventsPath());
  ASSERT_TRUE(reader.WaitConnected());
  auto result = bridge_->pageDialogs().SaveFile("/data/x");
  EXPECT_EQ(result.error().text(), "dialog canceled");
  EXPECT_EQ(result.error().kind(), base::ErrorKind::kCanceled);
  // The dialog event was still emitted; answering it after the timeout gives 404 because the
  // dialog no longer exists.
  ASSERT_TRUE(reader.WaitForEvents(1));
  auto late = Post("/bridge/dialog/" + reader.events()[0].data["id"].get<std::string>(),
                   json{{"paths", {"/data/x"}}});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 404);
}

TEST_F(BridgeTest, StopCancelsWaitingDialogsAndLaterOnes) {
  EventReader reader(bridge_->port(), EventsPath());
  ASSERT_TRUE(reader.WaitConnected());
  auto waiting =
      std::async(std::launch::async, [this] { return bridge_->pageDialogs().OpenFiles("/"); });
  ASSERT_TRUE(reader.WaitForEvents(1));
  bridge_->Stop();
  const base::Error waited = waiting.get().error();
  EXPECT_EQ(waited.text(), "dialog canceled");
  EXPECT_EQ(waited.kind(), base::ErrorKind::kCanceled);
  // A dialog opened after Stop is cancelled at once, with the same text and kind as one that was
  // waiting.
  const base::Error later = bridge_->pageDialogs().OpenFiles("/").error();
  EXPECT_EQ(later.text(), "dialog canceled");
  EXPECT_EQ(later.kind(), base::ErrorKind::kCanceled);
}

TEST_F(BridgeTest, PageThatConnectsLateStillSeesAnOpenDialog) {
  // The dialog is opened before any page connects, yet the reader's first event must be this
  // dialog; unlike ordinary events (see the late reader above), an open dialog reaches a page that
  // connects later.
  auto waiting =
      std::async(std::launch::async, [this] { return bridge_->pageDialogs().OpenFiles("/late"); });
  EventReader reader(bridge_->port(), EventsPath());
  ASSERT_TRUE(reader.WaitForEvents(1));
  const SseEvent request = reader.events()[0];
  EXPECT_EQ(request.name, "velmo:dialog");
  EXPECT_EQ(request.data["path"], "/late");
  auto reply =
      Post("/bridge/dialog/" + request.data["id"].get<std::string>(), json{{"cancel", true}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(waiting.get().error().text(), "dialog canceled");
}

TEST_F(BridgeTest, ListsFoldersForThePicker) {
  TempDir folder;
  fs::create_directory(folder.path() / "sub");
  fs::create_directory(folder.path() / "Zed");
  std::ofstream(folder.path() / "b.txt") << "abc";
  std::ofstream(folder.path() / "A.txt") << "";
  std::ofstream(folder.path() / "sub" / "inner.txt") << "inner";

  // The "sub/../" part and the trailing slash must be normalized away in the reported path.
  auto reply = Post("/bridge/fs/list", json{{"path", folder.path().string() + "/sub/../"}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  const json listing = json::parse(reply->body);
  EXPECT_EQ(listing["path"], folder.path().string());
  EXPECT_EQ(listing["parent"], folder.path().parent_path().string());
  // Folders come first, then files; within each group "sub" sorts before "Zed" and "A.txt" before
  // "b.txt", so the order ignores case, and folders report size 0.
  const json expected = json::array({
      {{"name", "sub"}, {"dir", true}, {"size", 0}},
      {{"name", "Zed"}, {"dir", true}, {"size", 0}},
      {{"name", "A.txt"}, {"dir", false}, {"size", 0}},
      {{"name", "b.txt"}, {"dir", false}, {"size", 3}},
  });
  EXPECT_EQ(listing["entries"], expected);

  struct Case {
    json body;
    int status;
    const char* kind;  // of the error reply; "" for none
  };
  // A missing path, a file and a path below a file all give a not_found error in a 200 envelope; a
  // relative path gives invalid; a body without a string path gives 400; the root lists without
  // error.
  const std::vector<Case> cases = {
      {{{"path", (folder.path() / "missing").string()}}, 200, "not_found"},
      {{{"path", (folder.path() / "b.txt").string()}}, 200, "not_found"},
      {{{"path", (folder.path() / "b.txt" / "below").string()}}, 200, "not_found"},
      {{{"path", "relative/folder"}}, 200, "invalid"},
      {{{"path", 5}}, 400, ""},
      {json::array(), 400, ""},
      {{{"path", "/"}}, 200, ""},
  };
  for (const auto& [body, status, kind] : cases) {
    auto result = Post("/bridge/fs/list", body);
    ASSERT_TRUE(result) << body;
    EXPECT_EQ(result->status, status) << body;
    if (status == 200) {
      const json reply = json::parse(result->body);
      // *kind != '\0' tests for the empty string that marks a case with no error.
      EXPECT_EQ(reply.contains("error"), *kind != '\0') << body;
      if (*kind != '\0') {
        EXPECT_EQ(reply["kind"], kind) << body;
        EXPECT_EQ(reply["code"], kind) << body;
      }
    }
  }
  auto root = shell::ListFolder("/");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root.value()["path"], "/");
  // The root has no parent, so its parent is reported as an empty string.
  EXPECT_EQ(root.value()["parent"], "");
}

// ---------------------------------------------------------------------------------------------
// POST /bridge/upload: files dropped on the page go into the share folder and are shared

constexpr std::string_view kDropBoundary = "----velmoDropBoundary";
// A modification time in milliseconds; every stored drop must carry it exactly, which ModifiedMs
// checks.
constexpr int64_t kDropTime = 1700000000123;

// The form the page sends for one dropped file.
std::string DropForm(const std::string& name, const std::string& content) {
  const std::string dash = "--" + std::string(kDropBoundary);
  // Builds a multipart body with two parts, a lastModified field and then the file, and ends it
  // with the closing boundary followed by "--".
  return dash + "\r\nContent-Disposition: form-data; name=\"lastModified\"\r\n\r\n" +
         std::to_string(kDropTime) + "\r\n" + dash +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n" + dash +
         "--\r\n";
}

class BridgeUploadTest : public BridgeTest {
 protected:
  void SetUp() override {
    // The trailing slash lets expected paths be built by plain concatenation, shareFolder_ + name.
    shareFolder_ = (shareRoot_.path() / "share").string() + "/";
    fs::create_directory(shareFolder_);
    // The intake writes through the FaultyShareDisk, so tests can set the free space and make
    // writes fail.
    intake_ = std::make_shared<lanHttp::UploadIntake>(disk_, shareFolder_);
    BridgeOptions options;
    options.shareIntake = intake_;
    StartBridge(options);
    // The share command as the program has it: one share per path, in order.
    bridge_->RegisterCommand("AddSharePaths", [this](const json& args) -> base::Result<json> {
      json shares = json::array();
      for (const auto& path : args.at(0)) {
        shared_.push_back(path.get<std::string>());
        shares.push_back({{"path", path}});
      }
      return shares;
    });
  }

  testhttp::Result Drop(const std::string& name, const std::string& content,
                        const std::string& token) const {
    // The token is passed with each drop, so the refusal cases can send a wrong one.
    testhttp::Headers headers{{"X-Velmo-Token", token}};
    return Client().Post("/bridge/upload", headers, DropForm(name, content),
                         "multipart/form-data; boundary=" + std::string(kDropBoundary));
  }

  std::string Content(const std::string& name) const {
    std::ifstream in(shareFolder_ + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The file's modification time in milliseconds: the dropped file's own.
  int64_t ModifiedMs(const std::string& name) const {
    struct stat facts {};
    if (::stat((shareFolder_ + name).c_str(), &facts) != 0) return -1;
    // Seconds times 1000 plus nanoseconds divided by a million; for example, 5 s and 123456789 ns
    // give 5123 ms.
    return int64_t{facts.st_mtim.tv_sec} * 1000 + facts.st_mtim.tv_nsec / 1000000;
  }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    // Only regular files count, so the list is the set of names the drops stored.
    for (const auto& entry : fs::directory_iterator(shareFolder_))
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
  }

  TempDir shareRoot_;
  std::string shareFolder_;
  velmo_test::FaultyShareDisk disk_;
  std::shared_ptr<lanHttp::UploadIntake> intake_;
  std::vector<std::string> shared_;  // written by the command, read after its reply
};

TEST_F(BridgeUploadTest, DroppedFilesAreStoredUnderSafeUniqueNamesAndShared) {
  struct Case {
    std::string name, content;
    std::string stored;  // the name in the share folder the file is shared from
  };
  // The order matters: the fourth drop meets the first drop's photo.jpg with other bytes, and the
  // fifth drop matches the first drop's bytes, so it reuses photo.jpg and makes no new file.
  const std::vector<Case> cases = {
      {"photo.jpg", "first", "photo.jpg"},
      // The dropped name is the page's word only: folders in it never reach the disk.
      {"../../outside.txt", "escape", "outside.txt"},
      {"C:\\Users\\me\\notes.txt", "windows", "notes.txt"},
      // A taken name holding other bytes gives a numbered one.
      {"photo.jpg", "second", "photo(1).jpg"},
      // The same file dropped again is shared from where it already is.
      {"photo.jpg", "first", "photo.jpg"},
  };
  for (const auto& [name, content, stored] : cases) {
    auto reply = Drop(name, content, bridge_->token());
    ASSERT_TRUE(reply) << name;
    ASSERT_EQ(reply->status, 200) << name;
    EXPECT_EQ(json::parse(reply->body), json({{"result", {{"path", shareFolder_ + stored}}}}))
        << name;
    ASSERT_FALSE(shared_.empty());
    EXPECT_EQ(shared_.back(), shareFolder_ + stored) << name;
    EXPECT_EQ(Content(stored), content) << name;
    EXPECT_EQ(ModifiedMs(stored), kDropTime) << name;
  }
  // Four files for five drops, while shared_ gets one entry per drop.
  EXPECT_EQ(Names(),
            (std::set<std::string>{"photo.jpg", "photo(1).jpg", "outside.txt", "notes.txt"}));
  // The name that climbs out of the folder lands inside it and not in the folder above.
  EXPECT_FALSE(fs::exists(shareRoot_.path() / "outside.txt"));
  EXPECT_EQ(shared_.size(), cases.size());
}

TEST_F(BridgeUploadTest, RefusedDropsStoreAndShareNothing) {
  // A volume whose free space is all reserve: nothing fits.
  constexpr int64_t kGiB = int64_t{1} << 30;
  struct Case {
    const char* what;
    std::string token;
    std::string name;
    std::optional<platform::VolumeSpace> space;
    velmo_test::FaultyShareDisk::UploadFault fault;
    int status;
    const char* code;  // of the error reply; "" for a refusal before the bridge answers
    const char* kind;
  };
  using Fault = velmo_test::FaultyShareDisk::UploadFault;
  const std::vector<Case> cases = {
      {"wrong token", "0123456789abcdef0123456789abcdef", "a.txt", std::nullopt, Fault::kNone, 401,
       "", ""},
      {"reserve only", "", "a.txt", platform::VolumeSpace{100 * kGiB, kGiB, 99 * kGiB},
       Fault::kNone, 200, "disk_full", "disk_full"},
      {"name that cannot be made safe", "", "..", std::nullopt, Fault::kNone, 200, "no_upload_file",
       "invalid"},
      // The disk's own refusal while the file is written keeps its kind.
      {"disk full while writing", "", "a.txt", std::nullopt, Fault::kDiskFullOnWrite, 200,
       "save_error", "disk_full"},
  };
  for (const auto& [what, token, name, space, fault, status, code, kind] : cases) {
    // Set on every pass, so a case with std::nullopt or kNone clears what the case before it set.
    disk_.SetSpace(shareFolder_, space);
    disk_.Arm(fault);
    auto reply = Drop(name, "content", token.empty() ? bridge_->token() : token);
    ASSERT_TRUE(reply) << what;
    EXPECT_EQ(reply->status, status) << what;
    // An empty code marks the wrong-token case, where the 401 has no JSON body to check.
    if (*code != '\0') {
      const json body = json::parse(reply->body);
      EXPECT_EQ(body.value("code", ""), code) << what;
      EXPECT_EQ(body.value("kind", ""), kind) << what;
    }
  }
  disk_.SetSpace(shareFolder_, std::nullopt);
  disk_.DisarmAll();
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(shared_.empty());
  // After every refusal, no file was stored, nothing was shared and the intake holds no unfinished
  // upload.
  EXPECT_EQ(intake_->InFlight(), 0);
}

TEST_F(BridgeTest, UploadWithoutAShareFolderIsAnUnknownPath) {
  // The fixture's bridge has no shareIntake, so the upload route is unknown even with a valid
  // token.
  auto reply = Client().Post("/bridge/upload", Auth(), DropForm("a.txt", "x"),
                             "multipart/form-data; boundary=" + std::string(kDropBoundary));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
}

TEST(FolderListing, EmptyPathIsTheHomeFolder) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);  // each test runs in its own process under ctest
  std::ofstream(home.path() / "note.txt") << "x";
  // An empty path lists the folder named by HOME, which was just set to the temporary folder.
  auto listing = shell::ListFolder("");
  ASSERT_TRUE(listing.ok()) << listing.error().text();
  EXPECT_EQ(listing.value()["path"], home.path().string());
  ASSERT_EQ(listing.value()["entries"].size(), 1u);
  EXPECT_EQ(listing.value()["entries"][0]["name"], "note.txt");
}

TEST_F(BridgeTest, TakenPortOrRestartAfterStopFailsToStart) {
  BridgeOptions options;
  // The port is already held by the fixture's bridge, so Start on the second bridge must fail.
  options.port = bridge_->port();
  options.printUrl = false;
  Bridge second(PageFiles(), options);
  EXPECT_FALSE(second.Start().ok());
  // A stopped bridge stays stopped: a restarted server would never be joined.
  bridge_->Stop();
  // Stop is final: Start on the same bridge must fail too.
  EXPECT_FALSE(bridge_->Start().ok());
}

TEST(EventStream, FramesAreOneEventWithOneDataLine) {
  // Each payload is written as one-line JSON, so a newline in the data becomes the escape \n and
  // the frame keeps one data line.
  const std::array<std::pair<json, std::string>, 3> cases{{
      {json("a\nb"), "event: x\ndata: \"a\\nb\"\n\n"},
      {json{{"k", "\r\n"}}, "event: x\ndata: {\"k\":\"\\r\\n\"}\n\n"},
      {json(5), "event: x\ndata: 5\n\n"},
  }};
  for (const auto& [payload, frame] : cases) {
    EXPECT_EQ(shell::FormatEvent("x", payload), frame);
  }
  // CR and LF are removed from the event name, so a name cannot end the event line early.
  EXPECT_EQ(shell::FormatEvent("bad\nname\r", 1), "event: badname\ndata: 1\n\n");
  // The invalid byte 0xFF is replaced by U+FFFD, whose UTF-8 form is EF BF BD, so the data line is
  // still valid JSON.
  EXPECT_EQ(shell::FormatEvent("bytes", std::string("\xff")),
            "event: bytes\ndata: \"\xEF\xBF\xBD\"\n\n");
}

TEST(EmbeddedFiles, ContentTypesAndLookup) {
  const std::array<std::pair<const char*, const char*>, 7> cases{{
      {"index.html", "text/html; charset=utf-8"},
      {"assets/INDEX-a1.JS", "text/javascript; charset=utf-8"},
      {"assets/app.css", "text/css; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"fonts/x.woff2", "font/woff2"},
      {"noextension", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
  }};
  // The extension is matched without regard to case (".JS"), and a dot in a folder name does not
  // count as an extension.
  for (const auto& [path, type] : cases) EXPECT_EQ(http::ContentTypeFor(path), type) << path;
  EXPECT_EQ(PageFiles().Find("assets/app-1a2b.js")->bytes, kScript);
  // Lookups take paths without a leading slash; a leading slash finds nothing.
  EXPECT_EQ(PageFiles().Find("/index.html"), nullptr);
  // The generated libraries: a built page or the placeholder, always with an index.
  for (const auto* files : {&http::GuiFiles(), &http::WebuiFiles()}) {
    const auto* index = files->Find("index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_THAT(std::string(index->bytes), ::testing::HasSubstr("<html"));
  }
}

}  // namespace
