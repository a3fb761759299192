/*
 * Backs the download transport's local-file calls with the platform file layer: it stats, removes
 * and opens files for positional writes, and sets modification times. It also keeps a small note
 * file beside each partial download. The note sits in a dot-prefixed sibling named after the file.
 * Reading a note gives nullopt when there is none, and empty text when it cannot be read or is too
 * long to be one.
 */
#include <cerrno>
#include <fstream>
#include <iterator>

#include "common/mod_time.h"
#include "lanHttp/download/transport.h"
#include "platform/local_file.h"
#include "platform/system_error.h"

namespace lanHttp::download {
namespace {

// A note is a few dozen bytes; anything longer is not one of ours.
constexpr std::streamsize kMaxNoteBytes = 4096;

class DiskFile : public LocalFile {
 public:
  explicit DiskFile(platform::PositionalFile file) : file_(std::move(file)) {}
  base::Error WriteAt(const char* data, size_t size, int64_t offset) override {
    return file_.WriteAt(data, size, offset);
  }

 private:
  platform::PositionalFile file_;
};

}  // namespace

// Any stat failure, a missing file included, reads as no file, and the time is formatted as local
// modification-time text.
std::optional<LocalFileInfo> DiskFiles::Stat(const std::string& path) {
  auto status = platform::StatPath(path);
  if (!status.ok()) return std::nullopt;
  return LocalFileInfo{
      status.value().size,
      common::FormatLocalModTime({status.value().mtimeSeconds, status.value().mtimeNanos})};
}

base::Error DiskFiles::Remove(const std::string& path) {
  return platform::RemoveFile(path);
}

base::Result<std::unique_ptr<LocalFile>> DiskFiles::Open(const std::string& path) {
  auto file = platform::PositionalFile::OpenReadWrite(path);
  if (!file.ok()) return file.error();
  return std::unique_ptr<LocalFile>(std::make_unique<DiskFile>(std::move(file).value()));
}

// Text that ParseModTime cannot read is rejected before the file is touched.
base::Error DiskFiles::SetTimes(const std::string& path, const std::string& modTimeText) {
  auto time = common::ParseModTime(modTimeText);
  if (!time) return base::Error("parsing time \"" + modTimeText + "\": not a modification time");
  return platform::SetFileTimes(path, time->seconds, time->nanos);
}

}  // namespace lanHttp::download

namespace lanHttp::download {

// For "dl/a.bin" the note is "dl/.a.bin.velmo-part", and a path with no slash gives
// ".a.bin.velmo-part".
std::string DiskFiles::NotePath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, nameAt) + "." + path.substr(nameAt) + ".velmo-part";
}

std::optional<std::string> DiskFiles::ReadNote(const std::string& path) {
  const std::string notePath = NotePath(path);
  if (!platform::StatPath(notePath).ok()) return std::nullopt;
  std::ifstream in(notePath, std::ios::binary);
  std::string text(static_cast<size_t>(kMaxNoteBytes) + 1, '\0');
  // Reading one byte past the limit lets a longer file show up as a gcount above kMaxNoteBytes.
  in.read(text.data(), kMaxNoteBytes + 1);
  if (in.bad() || in.gcount() > kMaxNoteBytes) return std::string();
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

base::Error DiskFiles::WriteNote(const std::string& path, const std::string& note) {
  const std::string notePath = NotePath(path);
  std::ofstream out(notePath, std::ios::binary | std::ios::trunc);
  out.write(note.data(), static_cast<std::streamsize>(note.size()));
  out.close();
  if (!out) return platform::ErrnoError("write", notePath, errno);
  return {};
}

// A missing note is not an error, so removing it twice succeeds.
base::Error DiskFiles::RemoveNote(const std::string& path) {
  const std::string notePath = NotePath(path);
  if (!platform::StatPath(notePath).ok()) return {};
  return platform::RemoveFile(notePath);
}

}  // namespace lanHttp::download
