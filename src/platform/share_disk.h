// The disk as the peer API's file routes and uploads see it. Every look at a shared file and
// every file an upload writes goes through one ShareDisk, so tests can make a file vanish
// between a look and the read, fail a read, shrink while it is sent, or fill the disk during an
// upload. The real one is SystemShareDisk(); a test wraps it and overrides what it breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/disk.h"
#include "platform/local_file.h"
#include "platform/part_file.h"

namespace platform {

// One file an upload is receiving (PartFile is the real one; see part_file.h for what each
// call does). Owned by one request; the temporary file goes when this does unless PlaceAs
// gave it its name.
class IncomingFile {
 public:
  virtual ~IncomingFile() = default;
  virtual base::Error Write(const char* data, std::size_t size) = 0;
  virtual base::Error Sync() = 0;
  virtual base::Error SetTimes(int64_t mtimeMs) = 0;
  virtual base::Result<bool> PlaceAs(const std::string& name) = 0;
  virtual int64_t size() const = 0;
  virtual const std::string& tempPath() const = 0;
};

// Every call may come from several request threads at once.
class ShareDisk {
 public:
  virtual ~ShareDisk() = default;

  // File serving: as StatPath, OpenForReading and ProbeRead (local_file.h).
  virtual base::Result<FileStatus> Stat(const std::string& path) = 0;
  virtual base::Result<OpenedFile> Open(const std::string& path) = 0;
  virtual base::Error Probe(int fd, int64_t offset) = 0;

  // Uploads: as PartFile::Create (the temporary file in `folder`'s kIncomingFolder),
  // LookUpEntry and SameContent (part_file.h).
  virtual base::Result<std::unique_ptr<IncomingFile>> CreateIncoming(const std::string& folder) = 0;
  // The space of the volume a file placed in `folder` lands on: that of `folder`, or of its
  // nearest existing parent while it is still to be created (as QueryVolumeSpace, disk.h).
  virtual base::Result<VolumeSpace> SpaceOf(const std::string& folder) = 0;
  virtual std::optional<EntryFacts> LookUp(const std::string& path) = 0;
  virtual base::Result<bool> SameContent(const std::string& a, const std::string& b) = 0;
};

// This computer's disk; lives as long as the process.
ShareDisk& SystemShareDisk();

}  // namespace platform
