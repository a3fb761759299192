// One file into the share folder from a multipart form: the part "file" (its content under
// its name) and the field "lastModified" (milliseconds since the Unix epoch). The peer API's
// "/upload" and the desktop bridge's upload of files dropped on the page both take their
// files through one intake, so they share its rules:
//
// - Room: the free space of the share folder's volume, less the reserve and the room held by
//   the forms in flight (upload_space.h), claimed before the body is read and grown as the
//   file grows.
// - Names: the sender's name is made one safe element of the share folder
//   (common::SafeFileName); a taken name gives a numbered one, and a file already there with
//   the same bytes is kept rather than stored twice (upload_names.h).
// - Nothing under a real name until the file is whole: the bytes go into a temporary file in
//   the share folder's hidden incoming folder, are synced, get the sender's time and only then
//   move to their name. A cut or refused form leaves nothing behind.
//
// Thread-safe: every route's workers use one intake at once. It must outlive its forms (they
// keep it alive by holding it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "lanHttp/upload_space.h"
#include "platform/share_disk.h"

namespace lanHttp {

// The messages of a refused form (text for the user, and the code pages word it by).
// kInvalid; no "file" part, no usable time, a name that cannot be made safe, a broken body.
inline constexpr std::string_view kNoUploadFileText = "未获取到上传文件。";
inline constexpr std::string_view kNoUploadFileCode = "no_upload_file";
// kOther: the volume's space could not be read.
inline constexpr std::string_view kDiskInfoErrorText = "获取硬盘信息错误。";
inline constexpr std::string_view kDiskInfoErrorCode = "disk_info_error";
// kDiskFull: the file does not fit beside the reserve and the forms in flight.
inline constexpr std::string_view kDiskFullText = "电脑硬盘空间不足。";
inline constexpr std::string_view kDiskFullCode = "disk_full";
// kOther (or the disk's own kind): the file could not be written, timed, synced or named.
inline constexpr std::string_view kSaveErrorText = "保存文件错误。";
inline constexpr std::string_view kSaveErrorCode = "save_error";

// A file the intake has put in the share folder.
struct PlacedFile {
  std::string name;  // its name in the share folder
  std::string path;  // share folder + name
  std::string ext;   // of the name, with its dot ("" when none)
  int64_t size = 0;
  // The same file (size, time, bytes) was there already under `name`: nothing was stored.
  bool receivedBefore = false;
};

class UploadIntake;

// One form on its way in. Destroyed before it was placed, it takes its temporary file and its
// room with it.
class IncomingForm {
 public:
  virtual ~IncomingForm() = default;
  // The next bytes of the body. An error (the refusal's message) stops the form.
  virtual base::Error Write(std::string_view piece) = 0;
  // True once the body's closing boundary has been read.
  virtual bool complete() const = 0;
};

class UploadIntake : public std::enable_shared_from_this<UploadIntake> {
 public:
  // `shareFolder` ends with "/"; `disk` must outlive the intake.
  UploadIntake(platform::ShareDisk& disk, std::string shareFolder);

  const std::string& shareFolder() const { return shareFolder_; }

  // Admission, before any body byte is read: the form's boundary from `contentType` and room
  // for a body of `declaredLength` bytes (nullopt: not declared). The error is the refusal's
  // message, to be answered with the body left unread.
  base::Result<std::unique_ptr<IncomingForm>> Begin(std::string_view contentType,
                                                    std::optional<uint64_t> declaredLength) const;

  // Once the body has ended (`bodyComplete`: every byte arrived and every Write took its
  // piece): times, sync, name. The error is the refusal's message; the form's failure when
  // one stopped it.
  base::Result<PlacedFile> Place(IncomingForm& form, bool bodyComplete) const;

  // Bytes held by the forms in flight.
  int64_t InFlight() const { return space_.InFlight(); }

 private:
  platform::ShareDisk& disk_;
  const std::string shareFolder_;
  mutable UploadSpace space_;  // the room held by the forms in flight; internally locked
  // Held while a file's name is chosen and the file moved there, so two forms never pick the
  // same free name. Never held while a body is received.
  mutable base::Mutex nameMutex_;
};

}  // namespace lanHttp
