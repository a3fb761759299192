// A ShareDisk that is this computer's disk until a test breaks part of it: a served file that
// vanishes between the look and the open, a read that fails, a file that shrinks once open, or
// an upload whose writes (or final sync) find the disk full. Armed by the test thread, used by
// server workers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/share_disk.h"
#include "platform/system_error.h"

namespace velmo_test {

class FaultyShareDisk final : public platform::ShareDisk {
 public:
  enum class FileFault { kVanishOnOpen, kFailingRead, kShrinkTo1000Bytes };
  enum class UploadFault { kNone, kDiskFullOnWrite, kDiskFullOnSync };

  void Arm(const std::string& path, FileFault fault) {
    std::lock_guard lock(mutex_);
    fileFaults_[path] = fault;
  }
  void Arm(UploadFault fault) {
    std::lock_guard lock(mutex_);
    uploadFault_ = fault;
  }
  void DisarmAll() {
    std::lock_guard lock(mutex_);
    fileFaults_.clear();
    uploadFault_ = UploadFault::kNone;
  }

  base::Result<platform::FileStatus> Stat(const std::string& path) override {
    return real_.Stat(path);
  }
  base::Result<platform::OpenedFile> Open(const std::string& path) override {
    const std::optional<FileFault> fault = FaultOf(path);
    if (fault == FileFault::kVanishOnOpen) return platform::ErrnoError("open", path, ENOENT);
    base::Result<platform::OpenedFile> opened = real_.Open(path);
    // The reply is built from the size seen at open; the bytes sent are what is left.
    if (fault == FileFault::kShrinkTo1000Bytes) {
      EXPECT_EQ(::truncate(path.c_str(), 1000), 0);
    }
    return opened;
  }
  base::Error Probe(int fd, int64_t offset) override {
    {
      std::lock_guard lock(mutex_);
      for (const auto& [path, fault] : fileFaults_)
        if (fault == FileFault::kFailingRead && SameFile(fd, path))
          return base::Error(platform::KindOfErrno(EIO), std::strerror(EIO));
    }
    return real_.Probe(fd, offset);
  }

  base::Result<std::unique_ptr<platform::IncomingFile>> CreateIncoming(
      const std::string& folder) override {
    auto created = real_.CreateIncoming(folder);
    UploadFault fault;
    {
      std::lock_guard lock(mutex_);
      fault = uploadFault_;
    }
    if (!created.ok() || fault == UploadFault::kNone) return created;
    return std::unique_ptr<platform::IncomingFile>(
        std::make_unique<FullDiskFile>(std::move(created).value(), fault));
  }
  // The space reported for `folder` (a trailing "/" or not) from now on; nullopt: the real
  // volume's.
  void SetSpace(const std::string& folder, std::optional<platform::VolumeSpace> space) {
    std::lock_guard lock(mutex_);
    if (space) {
      spaces_[WithoutSlash(folder)] = *space;
    } else {
      spaces_.erase(WithoutSlash(folder));
    }
  }
  base::Result<platform::VolumeSpace> SpaceOf(const std::string& folder) override {
    {
      std::lock_guard lock(mutex_);
      const auto set = spaces_.find(WithoutSlash(folder));
      if (set != spaces_.end()) return set->second;
    }
    return real_.SpaceOf(folder);
  }
  std::optional<platform::EntryFacts> LookUp(const std::string& path) override {
    return real_.LookUp(path);
  }
  base::Result<bool> SameContent(const std::string& a, const std::string& b) override {
    return real_.SameContent(a, b);
  }

 private:
  // The real temporary file, whose writes or sync fail as on a full disk.
  class FullDiskFile final : public platform::IncomingFile {
   public:
    FullDiskFile(std::unique_ptr<platform::IncomingFile> file, UploadFault fault)
        : file_(std::move(file)), fault_(fault) {}
    base::Error Write(const char* data, std::size_t size) override {
      if (fault_ == UploadFault::kDiskFullOnWrite)
        return platform::ErrnoError("write", tempPath(), ENOSPC);
      return file_->Write(data, size);
    }
    base::Error Sync() override {
      if (fault_ == UploadFault::kDiskFullOnSync)
        return platform::ErrnoError("fsync", tempPath(), ENOSPC);
      return file_->Sync();
    }
    base::Error SetTimes(int64_t mtimeMs) override { return file_->SetTimes(mtimeMs); }
    base::Result<bool> PlaceAs(const std::string& name) override { return file_->PlaceAs(name); }
    int64_t size() const override { return file_->size(); }
    const std::string& tempPath() const override { return file_->tempPath(); }

   private:
    std::unique_ptr<platform::IncomingFile> file_;
    const UploadFault fault_;
  };

  static std::string WithoutSlash(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  std::optional<FileFault> FaultOf(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = fileFaults_.find(path);
    if (found == fileFaults_.end()) return std::nullopt;
    return found->second;
  }
  static bool SameFile(int fd, const std::string& path) {
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open.st_ino == named.st_ino && open.st_dev == named.st_dev;
  }

  platform::ShareDisk& real_ = platform::SystemShareDisk();
  std::mutex mutex_;  // guards the three below
  std::map<std::string, FileFault> fileFaults_;
  UploadFault uploadFault_ = UploadFault::kNone;
  std::map<std::string, platform::VolumeSpace> spaces_;
};

}  // namespace velmo_test
