#include "lanHttp/download/mod_time.h"
#include "lanHttp/download/transport.h"
#include "platform/local_file.h"

namespace lanHttp::download {
namespace {

class DiskFile : public LocalFile {
 public:
  explicit DiskFile(platform::PositionalFile file) : file_(std::move(file)) {}
  common::Error WriteAt(const char* data, size_t size, int64_t offset) override {
    return file_.WriteAt(data, size, offset);
  }

 private:
  platform::PositionalFile file_;
};

}  // namespace

std::optional<LocalFileInfo> DiskFiles::Stat(const std::string& path) {
  auto status = platform::StatPath(path);
  if (!status.ok()) return std::nullopt;
  return LocalFileInfo{status.value().size, FormatLocalModTime({status.value().mtimeSeconds,
                                                                status.value().mtimeNanos})};
}

common::Error DiskFiles::Remove(const std::string& path) {
  return platform::RemoveFile(path);
}

common::Result<std::unique_ptr<LocalFile>> DiskFiles::Open(const std::string& path) {
  auto file = platform::PositionalFile::OpenReadWrite(path);
  if (!file.ok()) return file.error();
  return std::unique_ptr<LocalFile>(std::make_unique<DiskFile>(std::move(file).value()));
}

common::Error DiskFiles::SetTimes(const std::string& path, const std::string& modTimeText) {
  auto time = ParseModTime(modTimeText);
  if (!time) return common::Error("parsing time \"" + modTimeText + "\": not a modification time");
  return platform::SetFileTimes(path, time->seconds, time->nanos);
}

}  // namespace lanHttp::download
