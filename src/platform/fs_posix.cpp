/*
 * Implements the POSIX side of the path helpers. Relative paths are resolved against getcwd and
 * normalized lexically, and the program's folder comes from argv[0] or, for a bare name, from the
 * /proc/self/exe link. ChooseDataDirectory tries the override first, then a writable program
 * folder outside the system prefixes, then $XDG_DATA_HOME or the home folder (from $HOME or the
 * password database), and creates the final velmo folder with mode 0700. WriteOwnerOnlyFile
 * replaces a file atomically by writing under a per-process temporary name and renaming it over
 * the target.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Works on the text alone, so "." and ".." are folded without touching the disk and symbolic links
// are not resolved; trailing slashes go but a lone "/" stays, e.g. "/a/b/../c/" becomes "/a/c".
std::string Normalize(const std::string& absolutePath) {
  std::string normal = fs::path(absolutePath).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

base::Result<std::string> WorkingDirectory() {
  // Starts at PATH_MAX and doubles on ERANGE, so a deeper working directory still fits; any other
  // errno, such as a removed directory, ends with an error.
  std::vector<char> buffer(PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return base::Error(std::string("cannot read the current directory: ") + std::strerror(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

// Absolute paths are only normalized; only relative ones need the working directory, which is the
// one step here that can fail.
base::Result<std::string> MakeAbsolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return Normalize(path);
  auto cwd = WorkingDirectory();
  if (!cwd.ok()) return cwd.error();
  return Normalize(cwd.value() + "/" + path);
}

std::string ExecutablePath() {
  std::vector<char> buffer(PATH_MAX);
  // readlink does not terminate the text; a result that fills the whole buffer may be cut short,
  // so it counts as unknown and "" is returned.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string HomeFromPasswd() {
  // getpwuid_r stores the entry's strings in this buffer; a failure, a missing entry or a missing
  // home field all yield "".
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return {};
  return found->pw_dir;
}

// Needs both write and search permission on the folder itself for the real user; a path that is
// missing or is not a folder counts as not writable.
bool IsWritableFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 || errno == EEXIST;
}

bool IsFolder(const std::string& path) {
  std::error_code ignored;
  return !path.empty() && std::filesystem::is_directory(path, ignored);
}

std::string ProgramPath() {
  return ExecutablePath();
}

std::string GetCurrentDirectory(std::string_view argv0) {
  std::string path(argv0);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.find('/') == std::string::npos) {
    // Started through PATH: the name says nothing about the folder, the kernel knows better.
    if (std::string executable = ExecutablePath(); !executable.empty()) path = executable;
  }
  const size_t slash = path.rfind('/');
  // "." when no slash is left, "/" for "/prog", else everything before the last slash, e.g.
  // "bin/velmo" gives "bin".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto absolute = MakeAbsolute(folder);
  if (!absolute.ok()) {
    std::printf("%s\n", absolute.error().text().c_str());
    std::fflush(stdout);
    return {};
  }
  return absolute.value();
}

base::Error MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return base::Error(path + ": " + std::strerror(errno));
  return {};
}

base::Error WriteOwnerOnlyFile(const std::string& path, std::string_view text) {
  // The process id keeps two processes writing the same path apart; a leftover temporary is
  // unlinked first because O_EXCL would refuse it.
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error(std::strerror(errno));
  // The umask may have taken bits of the mode; fchmod makes it exactly 0600.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close runs whatever happened before, and its failure also fails the write, since a delayed
  // write error may surface only there.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return {};
  // The reason is captured before unlink can overwrite errno.
  base::Error error(std::strerror(errno));
  ::unlink(temporary.c_str());
  return error;
}

bool IsSystemProgramFolder(std::string_view folder) {
  // An installed program lives in a folder shared by every user; root may write there, but
  // data there would mix users and outlive the package.
  for (std::string_view prefix : {"/usr", "/bin", "/sbin", "/lib", "/opt", "/snap"}) {
    if (folder.substr(0, prefix.size()) != prefix) continue;
    // A prefix counts only at a path boundary: "/usr" and "/usr/bin" match, "/usrdata" does not.
    if (folder.size() == prefix.size() || folder[prefix.size()] == '/') return true;
  }
  return false;
}

base::Result<std::string> ChooseDataDirectory(const DataDirectoryInputs& inputs) {
  std::error_code ec;
  // An override wins even over a system folder; create_directories makes every missing level and
  // accepts one that already exists.
  if (!inputs.override.empty()) {
    auto folder = MakeAbsolute(inputs.override);
    if (!folder.ok()) return folder.error();
    fs::create_directories(folder.value(), ec);
    if (ec) return base::Error("cannot create " + folder.value() + ": " + ec.message());
    return folder;
  }
  if (!IsSystemProgramFolder(inputs.programDir) && IsWritableFolder(inputs.programDir))
    return MakeAbsolute(inputs.programDir);

  std::string base;
  if (!inputs.xdgDataHome.empty() && inputs.xdgDataHome.front() == '/') {
    base = inputs.xdgDataHome;
  } else {
    // An empty $HOME falls back to the password database entry of the real user.
    std::string home = inputs.home.empty() ? HomeFromPasswd() : inputs.home;
    if (home.empty() || home.front() != '/')
      return base::Error("no data folder: the program folder is not writable and HOME is unset");
    base = home + "/.local/share";
  }
  // The parents get default permissions but velmo itself 0700; an existing velmo folder is
  // accepted as it stands, its mode untouched.
  const std::string folder = Normalize(base + "/velmo");
  fs::create_directories(base, ec);
  if (ec) return base::Error("cannot create " + base + ": " + ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Error("cannot create " + folder + ": " + std::strerror(errno));
  // Checked again because an existing velmo folder may deny this user writing.
  if (!IsWritableFolder(folder)) return base::Error("cannot write to " + folder);
  return folder;
}

base::Result<std::string> ChooseDataDirectory(const std::string& programDir,
                                              const std::string& override) {
  // Unset and empty variables both become "", which the chooser treats as not given.
  const auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  return ChooseDataDirectory(
      DataDirectoryInputs{programDir, override, env("XDG_DATA_HOME"), env("HOME")});
}

}  // namespace platform
