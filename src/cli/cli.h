// The command line: `velmo share FILE…`, `velmo get ID|TEXT` and their siblings. Each talks
// to the running instance (window, browser or headless mode) through its loopback bridge, found
// through the ui.url file in the data folder, and ends with an exit status a script can test.
#pragma once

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

// True when `word` names a command (the first argument decides between the command line and
// starting the program).
bool IsCommand(std::string_view word);

// What `velmo --help` adds after the options: every command with its arguments.
std::string CommandsHelp();

// Runs one command. `args` starts with the command's name; `environment` holds name=value
// entries (VELMO_DATA_DIR is read from it); `programDir` is the program file's folder, for the
// same choice of data folder the program itself makes. Returns the exit status.
int Main(const std::vector<std::string>& args, const std::vector<std::string>& environment,
         const std::string& programDir);

}  // namespace cli
