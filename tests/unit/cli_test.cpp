/*
 * Checks the command line's fixed contracts: how an error kind maps to an exit status, which
 * argument word is taken as the command, that each command's help names its options, and that both
 * shell completion scripts list every command and option. Command names and their options come
 * from cli::CommandNames and cli::CommandOptions, so each test covers whatever set the code
 * declares rather than a copied list. The completion test reads the scripts from the source tree
 * through VELMO_SOURCE_DIR and splits them into whole words before searching.
 */
#include "cli/cli.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using base::ErrorKind;

// The exit statuses are documented (docs/command-line.md); scripts test them.
TEST(CliTest, TheExitStatusOfAnInstancesErrorComesFromItsKind) {
  // One row per error kind. Only kUnavailable means no running instance, and kInvalid and
  // kNotFound both count as bad input, so a script can tell its own mistakes from the program's
  // failures.
  constexpr std::pair<ErrorKind, cli::ExitStatus> cases[] = {
      {ErrorKind::kUnavailable, cli::kExitNotRunning}, {ErrorKind::kInvalid, cli::kExitBadInput},
      {ErrorKind::kNotFound, cli::kExitBadInput},      {ErrorKind::kOther, cli::kExitFailed},
      {ErrorKind::kExpired, cli::kExitFailed},         {ErrorKind::kCanceled, cli::kExitFailed},
      {ErrorKind::kUnreachable, cli::kExitFailed},     {ErrorKind::kDiskFull, cli::kExitFailed},
      {ErrorKind::kNoPermission, cli::kExitFailed},    {ErrorKind::kBusy, cli::kExitFailed},
  };
  // The size check ties this table to base::kErrorKindNames, so adding a kind without a row here
  // stops the build instead of leaving that kind's status untested.
  static_assert(std::size(cases) == std::size(base::kErrorKindNames), "every kind has a row");
  for (const auto& [kind, status] : cases)
    EXPECT_EQ(cli::ExitStatusOf(kind), status) << base::ErrorKindName(kind);
}

// `velmo --data-dir D history` and `velmo history --data-dir D` are the same command; a first
// word that is no command leaves the arguments to the program (which refuses it).
TEST(CliTest, TheCommandIsTheFirstWordThatIsNeitherOptionNorValue) {
  // An empty index means no word is a command, so the arguments go on to the program unchanged.
  const struct {
    std::vector<std::string> args;
    std::optional<size_t> index;
  } cases[] = {
      {{"history"}, 0},
      {{"--data-dir", "/srv/velmo", "history"}, 2},
      {{"--data-dir=/srv/velmo", "--json", "hosts"}, 2},
      {{"-q", "get", "x"}, 1},
      {{"--data-dir", "search"}, std::nullopt},  // "search" is the folder's name here
      {{"--data-dir", "search", "search", "x"}, 2},
      {{"help"}, 0},
      {{"--help"}, std::nullopt},  // the program's own help
      {{"--headless"}, std::nullopt},
      {{}, std::nullopt},
      {{"histroy"}, std::nullopt},
      {{"--", "hosts"}, std::nullopt},
  };
  // In {"--data-dir", "search", "search", "x"} the first "search" is the value of --data-dir, so
  // the command is the second one, at index 2. A misspelt word and anything after "--" both give
  // no command.
  for (const auto& [args, index] : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(cli::CommandIndex(args), index) << joined;
  }
}

// rfind at position 0 is a prefix check: each help text must begin with "Usage: velmo <command>",
// name every option of that command, and the overall list must show "velmo <command>".
TEST(CliTest, EveryCommandHasHelpNamingItsOptions) {
  for (std::string_view command : cli::CommandNames()) {
    const std::string help = cli::CommandHelp(command);
    EXPECT_EQ(help.rfind("Usage: velmo " + std::string(command), 0), 0u) << help;
    for (std::string_view option : cli::CommandOptions(command))
      EXPECT_NE(help.find(std::string(option)), std::string::npos) << command << " " << option;
    EXPECT_NE(cli::CommandsHelp().find("velmo " + std::string(command)), std::string::npos)
        << command;
  }
  // An unknown command gets empty help rather than some other command's text.
  EXPECT_EQ(cli::CommandHelp("histroy"), "");
  // Options belong to their commands only.
  const auto getOptions = cli::CommandOptions("get");
  // -o belongs to get while --type does not, and --quiet belongs to hosts while --host does not,
  // so options are checked per command and not against one shared list.
  EXPECT_NE(std::find(getOptions.begin(), getOptions.end(), "-o"), getOptions.end());
  EXPECT_EQ(std::find(getOptions.begin(), getOptions.end(), "--type"), getOptions.end());
  const auto hostsOptions = cli::CommandOptions("hosts");
  EXPECT_NE(std::find(hostsOptions.begin(), hostsOptions.end(), "--quiet"), hostsOptions.end());
  EXPECT_EQ(std::find(hostsOptions.begin(), hostsOptions.end(), "--host"), hostsOptions.end());
}

// A file that cannot be opened yields an empty string, which the caller's ASSERT_FALSE turns into
// a failure naming the path.
std::string ReadSource(const std::string& path) {
  std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Words of a script: runs of letters, digits, "-" and "_", so that "share" is not found
// inside "shares" and "-o" is not found inside "--output".
std::vector<std::string> ScriptWords(const std::string& script) {
  std::vector<std::string> words;
  std::string word;
  // The appended space flushes a word that ends the script, so the last word is not lost.
  for (char c : script + " ") {
    // The cast to unsigned char keeps isalnum defined for bytes above 127.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

TEST(CliTest, ShellCompletionListsEveryCommandAndOption) {
  // Each script must contain every command and option as a whole word.
  for (const char* path : {"data/completion/velmo.bash", "data/completion/_velmo"}) {
    const std::string script = ReadSource(path);
    ASSERT_FALSE(script.empty()) << path;
    const std::vector<std::string> words = ScriptWords(script);
    // An exact match against whole words, so "-o" inside "--output" does not count.
    auto has = [&](std::string_view word) {
      return std::find(words.begin(), words.end(), word) != words.end();
    };
    for (std::string_view command : cli::CommandNames()) {
      EXPECT_TRUE(has(command)) << path << " lacks the command " << command;
      for (std::string_view option : cli::CommandOptions(command))
        EXPECT_TRUE(has(option)) << path << " lacks " << option << " of " << command;
    }
  }
}

}  // namespace
