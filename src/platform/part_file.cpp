/*
 * Helpers for incoming files: a byte-by-byte comparison, millisecond splitting, the sweep of
 * leftover temporary files, and PartFile. Create claims a fresh random name by exclusive creation.
 * Write gathers bytes in buffer_, and Flush writes them to fd_; SetTimes, Sync and PlaceAs each
 * flush first, so they act on every byte. PlaceAs clears tempPath_ once the move succeeds.
 * Discard, called by the destructor and move assignment, removes whatever temporary file tempPath_
 * still names.
 */
#include "platform/part_file.h"

#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_calls.h"
#include "platform/random.h"

namespace platform {

namespace {

// Large enough that a multi-gigabyte file costs few system calls, small enough that many
// transfers at once stay cheap.
constexpr std::size_t kBufferBytes = 256 * 1024;
// If eight random names in a row all turn out taken, Create fails with "no free temporary name".
constexpr int kCreateAttempts = 8;
constexpr std::size_t kCompareBytes = 64 * 1024;

}  // namespace

base::Result<bool> SameContent(const std::string& a, const std::string& b) {
  auto first = file_calls::OpenToRead(a, file_calls::Links::kRefuse);
  if (!first.ok()) return first.error();
  auto second = file_calls::OpenToRead(b, file_calls::Links::kRefuse);
  if (!second.ok()) return second.error();
  std::vector<char> left(kCompareBytes), right(kCompareBytes);
  for (;;) {
    auto n = file_calls::ReadFull(first.value().get(), left.data(), left.size(), a);
    if (!n.ok()) return n.error();
    auto m = file_calls::ReadFull(second.value().get(), right.data(), right.size(), b);
    if (!m.ok()) return m.error();
    if (n.value() != m.value()) return false;
    if (std::memcmp(left.data(), right.data(), n.value()) != 0) return false;
    // ReadFull fills the buffer unless the file ends, so a short read with equal counts means both
    // files ended after identical bytes. Two files of exactly 64 KiB take one more pass, which
    // reads 0 from each.
    if (n.value() < left.size()) return true;  // both ended here
  }
}

// Division truncates toward zero, so a negative remainder is moved into the previous second. For
// -1 ms: seconds 0 and rest -1 become -1 s and 999 ms, that is 999000000 ns.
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
  const std::filesystem::path incoming = file_calls::PathOf(folder) / kIncomingFolder;
  std::error_code ec;
  // A link there could lead the sweep into any folder.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(incoming, ec))) return 0;
  int removed = 0;
  for (std::filesystem::directory_iterator it(incoming, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = file_calls::NameOf(it->path());
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) continue;
    std::error_code ignored;
    // is_regular_file follows links, so a link to a plain file would pass it; is_symlink rules
    // those out.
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
  if (auto error = file_calls::MakeFolders(tempDir)) return error;

  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto token = RandomHex(8);
    if (!token.ok()) return token.error();
    std::string path =
        tempDir + std::string(kTempPrefix) + token.value() + std::string(kTempSuffix);
    auto created = file_calls::OpenToWrite(path, file_calls::Creation::kNew);
    // An error here is a failure other than a taken name. A taken name comes back as an invalid
    // descriptor, and the loop tries a new token.
    if (!created.ok()) return created.error();
    if (created.value().valid())
      return PartFile(std::move(dir), std::move(path), std::move(created.value()));
  }
  return base::Error("open " + dir + ": no free temporary name");
}

PartFile::PartFile(std::string folder, std::string tempPath, UniqueFd fd)
    : folder_(std::move(folder)), tempPath_(std::move(tempPath)), fd_(std::move(fd)) {
  buffer_.reserve(kBufferBytes);
}

// tempPath_ is emptied in the source, so its destructor removes nothing; the file now belongs to
// this object.
PartFile::PartFile(PartFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      tempPath_(std::exchange(other.tempPath_, {})),
      fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      size_(other.size_) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    // Any temporary file this object held is closed and removed before it takes over the other's.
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
  if (!tempPath_.empty()) file_calls::RemoveQuietly(tempPath_);
  tempPath_.clear();
}

base::Error PartFile::Write(const char* data, std::size_t size) {
  if (!fd_.valid()) return base::Error("write: the file is closed");
  size_ += static_cast<int64_t>(size);
  // A large chunk with nothing buffered skips the copy. A 1 MiB write goes straight to the file,
  // while a 100-byte write is buffered until 256 KiB gather.
  if (buffer_.empty() && size >= kBufferBytes)
    return file_calls::WriteAll(fd_.get(), data, size, tempPath_);
  buffer_.insert(buffer_.end(), data, data + size);
  if (buffer_.size() >= kBufferBytes) return Flush();
  return {};
}

base::Error PartFile::Flush() {
  if (!fd_.valid()) return base::Error("write: the file is closed");
  if (buffer_.empty()) return {};
  base::Error error = file_calls::WriteAll(fd_.get(), buffer_.data(), buffer_.size(), tempPath_);
  buffer_.clear();
  return error;
}

base::Error PartFile::SetTimes(int64_t mtimeMs) {
  if (auto error = Flush()) return error;
  return file_calls::SetTimes(fd_.get(), tempPath_, mtimeMs);
}

base::Error PartFile::Sync() {
  if (auto error = Flush()) return error;
  return file_calls::SyncToDisk(fd_.get(), tempPath_);
}

base::Result<bool> PartFile::PlaceAs(const std::string& name) {
  if (auto error = Flush()) return error;
  auto moved = file_calls::MoveWithoutReplacing(tempPath_, folder_ + name);
  // When the name is taken (false) or the move fails, tempPath_ is kept, so the destructor still
  // removes the temporary file.
  if (moved.ok() && moved.value()) tempPath_.clear();
  return moved;
}

}  // namespace platform
