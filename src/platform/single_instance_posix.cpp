/*
 * Picks the lock folder, names the lock file after the data folder and takes an exclusive,
 * non-waiting flock on it. Acquire(dataDir) reads XDG_RUNTIME_DIR, passes it through
 * RuntimeDirectory, then calls the two-argument Acquire. That builds the path from LockFileName,
 * which canonicalises the data folder and hashes it, so one folder spelled in different ways maps
 * to one lock file.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace platform {
namespace {

// The same folder reached through a symlink or with "./" parts must give the same lock.
std::string CanonicalFolder(const std::string& path) {
  // realpath needs the folder to exist. Otherwise the path is made absolute, or kept as given if
  // that fails, and lexically normalised, which drops "." and ".." parts but cannot see through
  // symlinks.
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    std::string canonical(resolved);
    std::free(resolved);
    return canonical;
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

uint64_t Fnv1a64(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

base::Result<std::string> RuntimeDirectory(std::string_view xdgRuntimeDir) {
  if (!xdgRuntimeDir.empty() && xdgRuntimeDir.front() == '/') return std::string(xdgRuntimeDir);
  const uid_t uid = ::getuid();
  const std::string folder = "/tmp/velmo-" + std::to_string(uid);
  // EEXIST is accepted because the folder normally survives from an earlier run; the checks below
  // then vet whatever is there.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Error("cannot create " + folder + ": " + std::strerror(errno));
  struct stat info {};
  // lstat rather than stat, so a symlink at that name fails the S_ISDIR test instead of being
  // followed.
  if (::lstat(folder.c_str(), &info) != 0)
    return base::Error("cannot examine " + folder + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & (S_IWGRP | S_IWOTH)))
    return base::Error(folder + " is not a private folder of this user");
  return folder;
}

std::string LockFileName(const std::string& dataDir) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(Fnv1a64(CanonicalFolder(dataDir))));
  return std::string(kInstanceId) + "-" + hash + ".lock";
}

base::Result<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string& dataDir,
                                                             const std::string& runtimeDir) {
  std::string path = runtimeDir + "/" + LockFileName(dataDir);
  // O_NOFOLLOW refuses a symlink at the lock path. The file is created with mode 0600 on the first
  // run and reused after that.
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return base::Error("cannot open " + path + ": " + std::strerror(errno));
  int rc;
  // Retried on EINTR. With LOCK_NB, a lock held elsewhere fails at once with EWOULDBLOCK instead
  // of waiting.
  do {
    rc = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK)
      return base::Error(base::ErrorKind::kBusy, std::string(kAlreadyRunning));
    return base::Error("cannot lock " + path + ": " + std::strerror(errno));
  }
  // The holder's process id, for a person wondering who holds the lock; nothing reads it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps a shorter pid from leaving digits of a longer earlier one. Failures
  // here are ignored because the lock is already held.
  if (::ftruncate(file.get(), 0) == 0) {
    [[maybe_unused]] ssize_t written = ::pwrite(file.get(), pid.data(), pid.size(), 0);
  }
  return SingleInstanceLock(std::move(file), std::move(path));
}

base::Result<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string& dataDir) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  auto folder = RuntimeDirectory(xdg ? xdg : "");
  if (!folder.ok()) return folder.error();
  return Acquire(dataDir, folder.value());
}

}  // namespace platform
