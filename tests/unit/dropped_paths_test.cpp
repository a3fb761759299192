#include "shell/dropped_paths.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(DroppedPaths, LocalPathOfUri) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///home/me/a.txt", "/home/me/a.txt"},
      {"file://localhost/home/me/a.txt", "/home/me/a.txt"},
      {"FILE://LocalHost/tmp/x", "/tmp/x"},
      // Escapes decode to the bytes of the name: spaces, UTF-8, a literal "%", "#" and "?".
      {"file:///home/me/My%20Files/%E6%96%87%E4%BB%B6.txt", "/home/me/My Files/文件.txt"},
      {"file:///tmp/100%25%20sure", "/tmp/100% sure"},
      {"file:///tmp/a%23b%3Fc", "/tmp/a#b?c"},
      {"file:///tmp/folder/", "/tmp/folder/"},
      // A query or fragment is not part of the path.
      {"file:///tmp/a.txt#part", "/tmp/a.txt"},
      // Not a local file: another host, another scheme, no path.
      {"file://server/share/a.txt", std::nullopt},
      {"file://localhost.example.com/a.txt", std::nullopt},
      {"http://example.com/a.txt", std::nullopt},
      {"/home/me/a.txt", std::nullopt},
      {"file://", std::nullopt},
      {"file:relative/a.txt", std::nullopt},
      // Malformed escapes and a NUL byte never become a path.
      {"file:///tmp/a%2", std::nullopt},
      {"file:///tmp/a%zz", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {"file://%2Ftmp/a", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(shell::LocalPathOfUri(uri), path) << uri;
}

TEST(DroppedPaths, UriListKeepsOrderAndSkipsCommentsOthersAndRepeats) {
  const std::string list =
      "# dragged from the file manager\r\n"
      "file:///home/me/b.txt\r\n"
      "file:///home/me/pics\r\n"
      "https://example.com/page\r\n"
      "\r\n"
      "file:///home/me/b.txt\r\n"
      "file:///home/me/a%20b.txt\n"
      "file:///home/me/last";  // no line end after the last URI
  EXPECT_EQ(shell::LocalPathsOfUriList(list),
            (std::vector<std::string>{"/home/me/b.txt", "/home/me/pics", "/home/me/a b.txt",
                                      "/home/me/last"}));
  EXPECT_TRUE(shell::LocalPathsOfUriList("").empty());
  EXPECT_TRUE(shell::LocalPathsOfUriList("# only a comment\r\n").empty());
}

}  // namespace
