#include "base/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// Built from a checkout, the version is "<release>+git<YYYYMMDD>.<short hash>[.dirty]" and the
// short hash is the start of the commit's; outside one, the release alone and no commit.
TEST(Version, NamesTheCommitItWasBuiltFrom) {
  const std::string version = base::kVersion;
  const std::string commit = base::kCommit;
  std::smatch parts;
  if (commit.empty()) {
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
    return;
  }
  EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{40}"))) << commit;
  ASSERT_TRUE(std::regex_match(
      version, parts, std::regex(R"(\d+\.\d+\.\d+\+git(20\d{6})\.([0-9a-f]{7,})(\.dirty)?)")))
      << version;
  EXPECT_EQ(commit.rfind(parts[2].str(), 0), 0u)
      << version << " names another commit than " << commit;
}

}  // namespace
