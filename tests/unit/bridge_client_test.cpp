#include "cli/bridge_client.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using base::ErrorKind;
using cli::Json;

// The command line reads back what the bridge sends: the text as given, the kind by its wire
// name, the message code.
TEST(BridgeClientTest, AnErrorReplyKeepsItsKindAndCode) {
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
    const base::Error error = cli::ErrorOfReply(Json::parse(reply));
    EXPECT_EQ(error.kind(), kind) << what;
    EXPECT_EQ(error.text(), text) << what;
    EXPECT_EQ(error.code(), code) << what;
  }
}

}  // namespace
