#include "platform/launch.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

common::Error OpenWithDefaultApp(const std::string& target) {
  // "--" is not understood by xdg-open; a target starting with "-" would read as an option, so
  // make such a relative path explicit.
  const std::string arg = !target.empty() && target[0] == '-' ? "./" + target : target;
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ); rc != 0)
    return common::Error(std::string("xdg-open: ") + std::strerror(rc));
  // Reap it in the background so no zombie is left; xdg-open returns once it has handed over.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace platform
