/*
 * Checks app::ReadArgs, which reads a JSON array of call arguments into a typed tuple by position,
 * and the error it returns when an argument is missing or has the wrong type. The last test starts
 * a real bridge with all of the App's page commands registered and posts bad arguments over HTTP
 * using the bridge's token. It expects each reply to carry the same text ReadArgs produces,
 * wrapped in a JSON object with kind and code fields.
 */
#include "app/command_args.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/process_state.h"
#include "http/embedded_files.h"
#include "raw_store.h"
#include "shell/bridge.h"
#include "sqlite/store.h"
#include "test_http_client.h"
#include "test_support.h"

namespace {

using Json = nlohmann::ordered_json;
using app::ReadArgs;
using Strings = std::vector<std::string>;

TEST(ReadArgs, ReadsEachArgumentByPositionAndType) {
  // One slot per position: a string, an int64, two string lists and a raw JSON value, which takes
  // the object as it is.
  auto read = ReadArgs<std::string, int64_t, Strings, Strings, Json>(
      Json::parse(R"(["名字", -7, ["a", "b"], null, {"x": 1}])"));
  ASSERT_TRUE(read.ok()) << read.error().text();
  // The structured bindings follow the order of the template arguments.
  const auto& [text, number, list, noFilter, record] = read.value();
  EXPECT_EQ(text, "名字");
  EXPECT_EQ(number, -7);
  EXPECT_EQ(list, (Strings{"a", "b"}));
  EXPECT_TRUE(noFilter.empty()) << "the page sends null for an empty list";
  EXPECT_EQ(record, Json({{"x", 1}}));

  // Elements past the last declared type are ignored, so a caller sending more arguments than a
  // command reads still succeeds.
  EXPECT_TRUE((ReadArgs<std::string>(Json::parse(R"(["a", "ignored"])")).ok()));
}

// The words come from the JSON library, after "invalid arguments: "; the first argument that
// cannot be read, counting from the left, is the one named.
TEST(ReadArgs, TheFirstUnreadableArgumentIsAnInvalidArgumentsError) {
  // The cases walk the failures from left to right: too few elements, then a wrong type in slot 0,
  // 1 or 2, including a wrong element inside the list. The quoted "2" shows that a numeric string
  // is not converted to int64.
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {"[]", "[json.exception.out_of_range.401] array index 0 is out of range"},
      {R"(["a"])", "[json.exception.out_of_range.401] array index 1 is out of range"},
      {R"([1, 2, null])", "[json.exception.type_error.302] type must be string, but is number"},
      {R"(["a", "2", null])", "[json.exception.type_error.302] type must be number, but is string"},
      {R"(["a", true, null])",
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {R"(["a", 2, "b"])", "[json.exception.type_error.302] type must be array, but is string"},
      {R"(["a", 2, ["b", 3]])",
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"(["a", 2])", "[json.exception.out_of_range.401] array index 2 is out of range"},
  };
  for (const auto& [args, error] : cases) {
    // Only three slots are read, so ["a", 2] fails at index 2, while a fourth element would never
    // be looked at.
    auto read = ReadArgs<std::string, int64_t, Strings>(Json::parse(args));
    ASSERT_FALSE(read.ok()) << args;
    // Every such failure is kInvalid, and its text is the JSON library's exception message after
    // the fixed prefix.
    EXPECT_EQ(read.error().kind(), base::ErrorKind::kInvalid) << args;
    EXPECT_EQ(read.error().text(), std::string("invalid arguments: ") + error) << args;
  }
}

// Every page command registered by the App, called over the bridge with an argument missing or
// of the wrong type: the reply names the bad argument and nothing runs (the store is not even
// open).
TEST(PageCommands, ABadArgumentGetsAnInvalidArgumentsReply) {
  // The store, process state, options and scripted dialogs are here so the App can be built and
  // register its commands on the bridge.
  velmo_test::TempDir dir;
  sqlite::Store store(velmo_test::TestStoreOptions(dir.path(), "Vt4!qP9#mZ2$wL7&xR5*kN3"));
  common::ProcessState state;
  velmo_test::ScriptedDialogs dialogs;
  app::AppOptions options;
  options.RunPath = dir.path();
  app::App app(options, state, store, dialogs);
  // No page files are served; only the bridge's call path is used.
  const http::EmbeddedFiles noPage({});
  shell::BridgeOptions bridgeOptions;
  bridgeOptions.printUrl = false;
  shell::Bridge bridge(noPage, bridgeOptions);
  app.RegisterCommands(bridge);
  // Start has to succeed before port() and token() give the client something to connect to.
  ASSERT_TRUE(bridge.Start().ok());

  // Shared prefixes for the expected texts; each case appends the JSON type it actually found.
  const std::string missing0 = "[json.exception.out_of_range.401] array index 0 is out of range";
  const std::string notString = "[json.exception.type_error.302] type must be string, but is ";
  const std::string notNumber = "[json.exception.type_error.302] type must be number, but is ";
  const std::string notArray = "[json.exception.type_error.302] type must be array, but is ";
  const struct {
    const char* command;
    const char* args;
    std::string error;
  } cases[] = {
      {"AddSharePaths", "[]", missing0},
      {"AddSharePaths", R"(["/a"])", notArray + "string"},
      {"DelShare", R"([["1", 2]])", notString + "number"},
      {"EditShare", R"(["1", "天"])",
       "[json.exception.out_of_range.401] array index 2 is out of range"},
      {"GetShareList", R"(["", "", null, "10", 0])", notNumber + "string"},
      {"GetShareExt", "[null]", notString + "null"},
      {"GetHostList", "[3]", notString + "number"},
      {"GetHostShareList", R"(["", {}, 10, 0])", notArray + "object"},
      {"SyncHostShare", "[]", missing0},
      {"EditHostName", "[false]", notString + "boolean"},
      {"DownLoad", R"([{}, "10.0.0.2"])",
       "[json.exception.out_of_range.401] array index 2 is out of range"},
      {"DownLoadTo", R"([{}, 7, "/tmp"])", notString + "number"},
      {"DownLoadTaskStop", R"(["7"])", notNumber + "string"},
      {"GetHistoryList", R"(["", null, "1", 10, 0])", notNumber + "string"},
      {"DelHistory", R"([7])", notArray + "number"},
      {"OpenDir", R"([1])", "[json.exception.out_of_range.401] array index 1 is out of range"},
      {"OpenFile", R"([[], "/x"])", notNumber + "array"},
  };
  // The 30 passed to the read timeout gives a slow machine room to answer before the request
  // fails.
  testhttp::Client client("127.0.0.1", bridge.port());
  client.set_read_timeout(30);
  for (const auto& [command, args, error] : cases) {
    SCOPED_TRACE(std::string(command) + " " + args);
    // Each call goes to /bridge/call/<command> with the bridge's token in the X-Velmo-Token
    // header, and the body is the raw argument array.
    auto reply = client.Post(std::string("/bridge/call/") + command,
                             {{"X-Velmo-Token", bridge.token()}}, args, "application/json");
    ASSERT_TRUE(reply);
    // A bad argument still gets HTTP 200: the failure travels in the JSON body as error, kind and
    // code.
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(Json::parse(reply->body), Json({{"error", "invalid arguments: " + error},
                                              {"kind", "invalid"},
                                              {"code", "invalid_arguments"}}));
  }
  bridge.Stop();
}

}  // namespace
