#include "platform/part_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/random.h"
#include "platform/system_error.h"

namespace platform {

namespace {

// Large enough that a multi-gigabyte file costs few system calls, small enough that many
// transfers at once stay cheap.
constexpr std::size_t kBufferBytes = 256 * 1024;
constexpr int kCreateAttempts = 8;
constexpr std::size_t kCompareBytes = 64 * 1024;

base::Error WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Reads until `size` bytes are in or the file ends; the count read.
base::Result<std::size_t> ReadFull(int fd, char* data, std::size_t size, const std::string& path) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// renameat2 with RENAME_NOREPLACE where the file system has it; else a hard link, which
// also refuses an existing name; else (file systems without links) a check and a rename.
base::Result<bool> MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  if (error == EEXIST) return false;
  if (error != EINVAL && error != ENOSYS) return ErrnoError("rename", to, error);

  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());  // the file is in place; a stray temporary name is harmless
    return true;
  }
  error = errno;
  if (error == EEXIST) return false;
  if (error != EPERM && error != EOPNOTSUPP) return ErrnoError("link", to, error);

  if (LookUpEntry(to)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", to, errno);
  return true;
}

}  // namespace

std::optional<EntryFacts> LookUpEntry(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return EntryFacts{};
  }
  EntryFacts facts;
  facts.regular = S_ISREG(info.st_mode);
  facts.size = static_cast<int64_t>(info.st_size);
  facts.mtimeMs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
  return facts;
}

base::Result<bool> SameContent(const std::string& a, const std::string& b) {
  UniqueFd first(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!first.valid()) return ErrnoError("open", a, errno);
  UniqueFd second(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!second.valid()) return ErrnoError("open", b, errno);
  std::vector<char> left(kCompareBytes), right(kCompareBytes);
  for (;;) {
    auto n = ReadFull(first.get(), left.data(), left.size(), a);
    if (!n.ok()) return n.error();
    auto m = ReadFull(second.get(), right.data(), right.size(), b);
    if (!m.ok()) return m.error();
    if (n.value() != m.value()) return false;
    if (std::memcmp(left.data(), right.data(), n.value()) != 0) return false;
    if (n.value() < left.size()) return true;  // both ended here
  }
}

SplitTime SplitMilliseconds(int64_t ms) {
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  return {seconds, rest * 1000000};
}

namespace {
constexpr std::string_view kTempPrefix = ".velmo-";
constexpr std::string_view kTempSuffix = ".part";
}  // namespace

int SweepPartFiles(const std::string& folder) {
  const std::filesystem::path incoming = std::filesystem::path(folder) / kIncomingFolder;
  std::error_code ec;
  // A link there could lead the sweep into any folder.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(incoming, ec))) return 0;
  int removed = 0;
  for (std::filesystem::directory_iterator it(incoming, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) continue;
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    if (std::filesystem::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

base::Result<PartFile> PartFile::Create(const std::string& folder, std::string_view tempFolder) {
  std::string dir = folder;
  if (dir.empty() || dir.back() != '/') dir += '/';
  std::string tempDir = dir;
  if (!tempFolder.empty()) tempDir += std::string(tempFolder) + "/";
  std::error_code ec;
  std::filesystem::create_directories(tempDir, ec);
  if (ec) return base::Error(KindOfErrorCode(ec), "mkdir " + tempDir + ": " + ec.message());

  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto token = RandomHex(8);
    if (!token.ok()) return token.error();
    std::string path =
        tempDir + std::string(kTempPrefix) + token.value() + std::string(kTempSuffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return PartFile(std::move(dir), std::move(path), UniqueFd(fd));
    if (errno != EEXIST) return ErrnoError("open", path, errno);
  }
  return base::Error("open " + dir + ": no free temporary name");
}

PartFile::PartFile(std::string folder, std::string tempPath, UniqueFd fd)
    : folder_(std::move(folder)), tempPath_(std::move(tempPath)), fd_(std::move(fd)) {
  buffer_.reserve(kBufferBytes);
}

PartFile::PartFile(PartFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      tempPath_(std::exchange(other.tempPath_, {})),
      fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      size_(other.size_) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    Discard();
    folder_ = std::move(other.folder_);
    tempPath_ = std::exchange(other.tempPath_, {});
    fd_ = std::move(other.fd_);
    buffer_ = std::move(other.buffer_);
    size_ = other.size_;
  }
  return *this;
}

PartFile::~PartFile() {
  Discard();
}

void PartFile::Discard() {
  fd_.Reset();
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
}

base::Error PartFile::Write(const char* data, std::size_t size) {
  if (!fd_.valid()) return base::Error("write: the file is closed");
  size_ += static_cast<int64_t>(size);
  if (buffer_.empty() && size >= kBufferBytes) return WriteAll(fd_.get(), data, size, tempPath_);
  buffer_.insert(buffer_.end(), data, data + size);
  if (buffer_.size() >= kBufferBytes) return Flush();
  return {};
}

base::Error PartFile::Flush() {
  if (!fd_.valid()) return base::Error("write: the file is closed");
  if (buffer_.empty()) return {};
  base::Error error = WriteAll(fd_.get(), buffer_.data(), buffer_.size(), tempPath_);
  buffer_.clear();
  return error;
}

base::Error PartFile::SetTimes(int64_t mtimeMs) {
  if (auto error = Flush()) return error;
  const SplitTime split = SplitMilliseconds(mtimeMs);
  timespec times[2]{};
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(split.seconds);
  times[1].tv_nsec = static_cast<long>(split.nanoseconds);
  if (::futimens(fd_.get(), times) != 0) return ErrnoError("futimens", tempPath_, errno);
  return {};
}

base::Error PartFile::Sync() {
  if (auto error = Flush()) return error;
  if (::fsync(fd_.get()) != 0) return ErrnoError("fsync", tempPath_, errno);
  return {};
}

base::Result<bool> PartFile::PlaceAs(const std::string& name) {
  if (auto error = Flush()) return error;
  auto moved = MoveWithoutReplacing(tempPath_, folder_ + name);
  if (moved.ok() && moved.value()) tempPath_.clear();
  return moved;
}

}  // namespace platform
