/*
 * Binds the ShareDisk and IncomingFile interfaces to the real disk. Each call passes straight to
 * the matching free function or PartFile method; only SpaceOf adds logic of its own.
 * CreateIncoming wraps a new PartFile so that callers hold it through IncomingFile, and
 * SystemShareDisk hands out one SystemDisk for the whole process.
 */
#include "platform/share_disk.h"

#include <filesystem>
#include <system_error>

namespace platform {

namespace {

class SystemIncomingFile final : public IncomingFile {
 public:
  explicit SystemIncomingFile(PartFile file) : file_(std::move(file)) {}
  base::Error Write(const char* data, std::size_t size) override { return file_.Write(data, size); }
  base::Error Sync() override { return file_.Sync(); }
  base::Error SetTimes(int64_t mtimeMs) override { return file_.SetTimes(mtimeMs); }
  base::Result<bool> PlaceAs(const std::string& name) override { return file_.PlaceAs(name); }
  int64_t size() const override { return file_.size(); }
  const std::string& tempPath() const override { return file_.tempPath(); }

 private:
  PartFile file_;
};

class SystemDisk final : public ShareDisk {
 public:
  base::Result<FileStatus> Stat(const std::string& path) override { return StatPath(path); }
  base::Result<OpenedFile> Open(const std::string& path) override { return OpenForReading(path); }
  base::Error Probe(int fd, int64_t offset) override { return ProbeRead(fd, offset); }

  base::Result<std::unique_ptr<IncomingFile>> CreateIncoming(const std::string& folder) override {
    base::Result<PartFile> created = PartFile::Create(folder, kIncomingFolder);
    // A failed Create passes its error through unchanged, and no IncomingFile is made.
    if (!created.ok()) return created.error();
    return std::unique_ptr<IncomingFile>(
        std::make_unique<SystemIncomingFile>(std::move(created).value()));
  }
  base::Result<VolumeSpace> SpaceOf(const std::string& folder) override {
    // A folder still to be made lands on the volume of the nearest one that exists.
    std::filesystem::path path(folder);
    std::error_code ec;
    // exists reports false when the path cannot be examined, so such a folder is climbed past like
    // a missing one. The climb stops at a root or at a bare name with no parent. For example, with
    // /data/share/new/sub where only /data/share exists, the query goes to /data/share.
    while (!std::filesystem::exists(path, ec) && path.has_relative_path() &&
           path.has_parent_path() && path.parent_path() != path)
      path = path.parent_path();
    return QueryVolumeSpace(path.empty() ? folder : path.string());
  }
  std::optional<EntryFacts> LookUp(const std::string& path) override { return LookUpEntry(path); }
  base::Result<bool> SameContent(const std::string& a, const std::string& b) override {
    return platform::SameContent(a, b);
  }
};

}  // namespace

ShareDisk& SystemShareDisk() {
  // This function-local static is built once, on the first call, with thread-safe initialisation,
  // and it is kept until the process exits.
  static SystemDisk disk;
  return disk;
}

}  // namespace platform
