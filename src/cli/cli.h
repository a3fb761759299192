// The command line: `velmo share FILE…`, `velmo get ID|TEXT` and their siblings. Each talks
// to the running instance (window, browser or headless mode) through its loopback bridge, found
// through the ui.url file in the data folder, and ends with an exit status a script can test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cli {

// Exit statuses, the same for every command.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,        // the instance reported a failure, or a download did not complete
  kExitUsage = 2,         // unknown option, missing argument
  kExitNotRunning = 3,    // no instance answers for this data folder
  kExitBadInput = 4,      // unknown host or id, no match, several matches, unusable file/folder
  kExitInterrupted = 130  // Ctrl-C / SIGTERM (a download is stopped and can be resumed)
};

// The exit status of a command that the running instance answered with an error of `kind`:
// kUnavailable is kExitNotRunning; kInvalid (a malformed request: a file that cannot be shared,
// a folder that cannot be written) and kNotFound (no such share or host) are kExitBadInput;
// every other kind is kExitFailed.
ExitStatus ExitStatusOf(base::ErrorKind kind);

// True when `word` names a command.
bool IsCommand(std::string_view word);

// Where the command's name stands in `args` (the program's arguments without its name) when
// they ask for a command: the first word that is neither an option nor the value of
// --data-dir. Options before it are the command's (`velmo --data-dir D history`).
std::optional<size_t> CommandIndex(const std::vector<std::string>& args);

// Every command, in the order the help lists them (the shell completion scripts list the same).
std::vector<std::string_view> CommandNames();
// The options `command` takes, the global ones included, long and short forms.
std::vector<std::string_view> CommandOptions(std::string_view command);

// What `velmo COMMAND --help` prints; empty for a name that is no command.
std::string CommandHelp(std::string_view command);
// What `velmo --help` adds after the program's options: every command with its arguments.
std::string CommandsHelp();

// Texts that come from the program rather than the command line.
struct MainText {
  std::string_view version;      // printed by --version as "velmo VERSION"
  std::string_view programHelp;  // the program's options, printed first by `velmo help`
};

// Runs one command. `args` holds the program's arguments with a command among them (see
// CommandIndex); `environment` holds name=value entries (VELMO_DATA_DIR is read from it);
// `programDir` is the program file's folder, for the same choice of data folder the program
// itself makes. Returns the exit status.
int Main(const std::vector<std::string>& args, const std::vector<std::string>& environment,
         const std::string& programDir, const MainText& text);

}  // namespace cli
