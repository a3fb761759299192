/*
 * Checks how dropped paths turn into share calls and the single event that reports them. A fake
 * call function records each call's name and arguments and answers like the service: two shares
 * for a folder, one per path for files, or an error for a folder when the case says so. Each case
 * checks the recorded calls in order, then the one emitted event's payload.
 */
#include "shell/native_drop.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// One call as the fake call function received it, so each case can compare name and arguments in
// the order they were made.
struct Call {
  std::string name;
  Json args;
};

TEST(NativeDrop, FoldersAreFolderSharesAndFilesOneAddOfPaths) {
  velmo_test::TempDir dir;
  const std::string folder = dir.path() + "/pics";
  const std::string one = dir.path() + "/one.txt";
  const std::string two = dir.path() + "/two.txt";
  fs::create_directory(folder);
  std::ofstream(one) << "1";
  std::ofstream(two) << "2";

  struct Case {
    const char* what;
    std::vector<std::string> paths;
    bool folderFails;
    std::vector<Call> calls;
    Json event;
  };
  // Each successful folder call answers these two entries, so "files and a folder" counts 2 + 2 =
  // 4 shares.
  const Json folderShares = Json::array({{{"title", "a.jpg"}}, {{"title", "b.jpg"}}});
  const std::vector<Case> cases = {
      {"files and a folder",
       {one, folder, two},
       false,
       {{"AddShareFolder", Json::array({folder})},
        {"AddSharePaths", Json::array({Json::array({one, two})})}},
       {{"shares", 4}}},
      {"files only",
       {two},
       false,
       {{"AddSharePaths", Json::array({Json::array({two})})}},
       {{"shares", 1}}},
      // A failing folder does not keep the files from being shared; the page hears why.
      {"a folder that fails",
       {folder, one},
       true,
       {{"AddShareFolder", Json::array({folder})},
        {"AddSharePaths", Json::array({Json::array({one})})}},
       {{"shares", 1},
        {"error", "共享文件数量已达上限"},
        {"kind", "invalid"},
        {"code", "too_many"}}},
  };
  // The expected calls put the folder before the files' single call, even in the first case where
  // a file was dropped first.
  for (const auto& [what, paths, folderFails, expectedCalls, event] : cases) {
    std::vector<Call> calls;
    velmo_test::RecordingEvents events;
    shell::ShareDroppedPaths(
        paths,
        [&, folderFails = folderFails](const std::string& name,
                                       const Json& args) -> base::Result<Json> {
          calls.push_back({name, args});
          if (name == "AddShareFolder") {
            if (folderFails)
              return base::Error(base::ErrorKind::kInvalid, "共享文件数量已达上限", "too_many");
            return folderShares;
          }
          // One entry per path received, so "shares" counts exactly the files passed in that call.
          Json shares = Json::array();
          for (const auto& path : args.at(0)) shares.push_back({{"path", path}});
          return shares;
        },
        events);
    ASSERT_EQ(calls.size(), expectedCalls.size()) << what;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].name, expectedCalls[i].name) << what;
      EXPECT_EQ(calls[i].args, expectedCalls[i].args) << what;
    }
    const auto emitted = events.Events();
    ASSERT_EQ(emitted.size(), 1u) << what;
    EXPECT_EQ(emitted[0].name, shell::kEventDropped) << what;
    // Comparing dumps of ordered JSON checks the order of the keys as well as their values.
    EXPECT_EQ(emitted[0].payload.dump(), event.dump()) << what;
  }
}

}  // namespace
