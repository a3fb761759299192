#include "platform/launch.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

base::Error OpenWithDefaultApp(const std::string& target) {
  // "--" is not understood by xdg-open; a target starting with "-" would read as an option, so
  // make such a relative path explicit.
  const std::string arg = !target.empty() && target[0] == '-' ? "./" + target : target;
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ); rc != 0)
    return base::Error(std::string("xdg-open: ") + std::strerror(rc));
  // Reap it in the background so no zombie is left; xdg-open returns once it has handed over.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

std::string FileUri(const std::string& path) {
  std::string uri = "file://";
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri.push_back(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      uri += escaped;
    }
  }
  return uri;
}

base::Error ShowInFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // The URI is percent-encoded, so inside the single quotes of the GVariant text it cannot
  // end the string or escape anything.
  const std::string items = "['" + FileUri(path) + "']";
  std::vector<std::string> args{"gdbus",
                                "call",
                                "--session",
                                "--dest",
                                "org.freedesktop.FileManager1",
                                "--object-path",
                                "/org/freedesktop/FileManager1",
                                "--method",
                                "org.freedesktop.FileManager1.ShowItems",
                                items,
                                ""};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "gdbus", nullptr, nullptr, argv.data(), environ) != 0)
    return OpenWithDefaultApp(folder);
  // Without a file manager on the bus the call fails; then the folder is opened instead.
  std::thread([pid, folder] {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      OpenWithDefaultApp(folder);
  }).detach();
  return {};
}

}  // namespace platform
