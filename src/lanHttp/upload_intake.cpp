#include "lanHttp/upload_intake.h"

#include <set>
#include <utility>

#include "common/file_name.h"
#include "common/util.h"
#include "http/multipart.h"
#include "lanHttp/signing.h"
#include "lanHttp/upload_names.h"
#include "platform/log.h"

namespace lanHttp {
namespace {

constexpr std::string_view kLogFileError = "保存其他主机上传文件失败:";
constexpr std::string_view kLogTimesError = "文件上传修改文件属性失败:";

constexpr std::string_view kFilePart = "file";
constexpr std::string_view kLastModifiedPart = "lastModified";
// A millisecond time has at most 20 characters; a longer field is not a number we accept.
constexpr std::size_t kMaxFieldBytes = 64;

base::Error NoUploadFile() {
  return base::Error(base::ErrorKind::kInvalid, std::string(kNoUploadFileText),
                     std::string(kNoUploadFileCode));
}
base::Error DiskInfoError() {
  return base::Error(base::ErrorKind::kOther, std::string(kDiskInfoErrorText),
                     std::string(kDiskInfoErrorCode));
}
base::Error DiskFull() {
  return base::Error(base::ErrorKind::kDiskFull, std::string(kDiskFullText),
                     std::string(kDiskFullCode));
}
// The disk's own kind (a full disk, a refused permission) travels with the message.
base::Error SaveError(const base::Error& cause) {
  platform::LogError(std::string(kLogFileError) + cause.text());
  return base::Error(cause.kind(), std::string(kSaveErrorText), std::string(kSaveErrorCode));
}

// What the multipart body delivered, gathered part by part while it streams in.
class FormParts {
 public:
  // `room` must outlive the parts; it grows as the file does.
  FormParts(platform::ShareDisk& disk, const std::string& shareFolder, UploadSpace::Claim& room)
      : disk_(disk), shareFolder_(shareFolder), room_(room) {}

  // A part begins. Only the first "file" part and the first "lastModified" field count;
  // anything else is read past.
  bool BeginPart(const http::PartHeader& part) {
    current_ = Part::kIgnored;
    if (part.name == kFilePart && part.filename && !file_ && !failure_) {
      auto created = disk_.CreateIncoming(shareFolder_);
      if (!created.ok()) {
        failure_ = SaveError(created.error());
        return false;
      }
      file_ = std::move(created).value();
      fileName_ = *part.filename;
      current_ = Part::kFile;
    } else if (part.name == kLastModifiedPart && !lastModified_) {
      lastModified_.emplace();
      current_ = Part::kLastModified;
    }
    return true;
  }

  // Bytes of the current part.
  bool Receive(std::string_view data) {
    switch (current_) {
      case Part::kFile:
        // Counted before writing: the claim must hold the file, not merely what came so far.
        if (!room_.Cover(file_->size() + static_cast<int64_t>(data.size()))) {
          failure_ = DiskFull();
          return false;
        }
        if (auto error = file_->Write(data.data(), data.size())) {
          failure_ = SaveError(error);
          return false;
        }
        return true;
      case Part::kLastModified:
        if (lastModified_->size() + data.size() > kMaxFieldBytes) {
          fieldTooLong_ = true;
        } else {
          lastModified_->append(data);
        }
        return true;
      case Part::kIgnored:
        return true;
    }
    return true;
  }

  const std::optional<base::Error>& failure() const { return failure_; }
  platform::IncomingFile* file() { return file_.get(); }
  const std::string& fileName() const { return fileName_; }
  std::optional<int64_t> lastModifiedMs() const {
    if (!lastModified_ || fieldTooLong_) return std::nullopt;
    return ParseClientTime(*lastModified_);
  }

 private:
  enum class Part { kIgnored, kFile, kLastModified };

  platform::ShareDisk& disk_;
  const std::string& shareFolder_;
  UploadSpace::Claim& room_;
  Part current_ = Part::kIgnored;
  std::unique_ptr<platform::IncomingFile> file_;
  std::string fileName_;
  std::optional<std::string> lastModified_;
  bool fieldTooLong_ = false;
  std::optional<base::Error> failure_;
};

class MultipartForm final : public IncomingForm {
 public:
  MultipartForm(std::shared_ptr<const UploadIntake> intake, UploadSpace::Claim room,
                platform::ShareDisk& disk, std::string boundary)
      : intake_(std::move(intake)),
        room_(std::move(room)),
        parts_(disk, intake_->shareFolder(), room_),
        reader_(std::move(boundary),
                {[this](const http::PartHeader& part) { return parts_.BeginPart(part); },
                 [this](std::string_view data) { return parts_.Receive(data); }}) {}

  base::Error Write(std::string_view piece) override {
    if (auto error = reader_.Feed(piece)) return parts_.failure().value_or(NoUploadFile());
    return {};
  }
  bool complete() const override { return reader_.complete(); }

  FormParts& parts() { return parts_; }

 private:
  const std::shared_ptr<const UploadIntake> intake_;  // outlives the parts' folder reference
  UploadSpace::Claim room_;                           // before parts_, which grow it
  FormParts parts_;
  http::MultipartReader reader_;
};

}  // namespace

UploadIntake::UploadIntake(platform::ShareDisk& disk, std::string shareFolder)
    : disk_(disk), shareFolder_(std::move(shareFolder)) {}

base::Result<std::unique_ptr<IncomingForm>> UploadIntake::Begin(
    std::string_view contentType, std::optional<uint64_t> declaredLength) const {
  const std::optional<std::string> boundary = http::FormBoundary(contentType);
  if (!boundary) return NoUploadFile();
  // The space is read before the body, so a body that cannot fit is refused unread. It is the
  // space of the volume the file lands on, which need not be the program's.
  auto space = disk_.SpaceOf(shareFolder_);
  if (!space.ok()) return DiskInfoError();
  const common::DiskUsage usage{space.value().total, space.value().available, space.value().used};
  std::optional<UploadSpace::Claim> room = space_.Take(declaredLength, usage);
  if (!room) return DiskFull();
  return std::unique_ptr<IncomingForm>(
      std::make_unique<MultipartForm>(shared_from_this(), std::move(*room), disk_, *boundary));
}

base::Result<PlacedFile> UploadIntake::Place(IncomingForm& incoming, bool bodyComplete) const {
  auto& form = static_cast<MultipartForm&>(incoming);
  FormParts& parts = form.parts();
  if (!bodyComplete || !form.complete()) return parts.failure().value_or(NoUploadFile());

  const std::optional<int64_t> mtimeMs = parts.lastModifiedMs();
  const std::optional<std::string> name = common::SafeFileName(parts.fileName());
  platform::IncomingFile* file = parts.file();
  if (file == nullptr || !mtimeMs || !name) return NoUploadFile();
  const std::string ext = common::ExtensionOf(*name);

  // The times are set before the file gets its name, so a failure leaves nothing behind and
  // a retry finds the name as it was.
  if (auto error = file->SetTimes(*mtimeMs)) {
    platform::LogError(std::string(kLogTimesError) + error.text());
    return base::Error(error.kind(), std::string(kSaveErrorText), std::string(kSaveErrorCode));
  }
  // On the disk before it has a name, and outside the name lock.
  if (auto error = file->Sync()) return SaveError(error);

  const NameLookup lookup = [this](const std::string& candidate) -> std::optional<ExistingFile> {
    const auto entry = disk_.LookUp(shareFolder_ + candidate);
    if (!entry) return std::nullopt;
    return ExistingFile{entry->regular, entry->size, entry->mtimeMs};
  };
  // Same-bytes rule: a file that matches on size (and time) counts as received before only
  // when its bytes are the form's. They are compared outside the lock; a file that differs
  // joins `otherBytes` and the name is chosen again.
  std::set<std::string> otherBytes;
  int takenByOthers = 0;
  for (;;) {
    NameChoice choice;
    {
      base::MutexLock lock(nameMutex_);
      choice = ChooseUploadName(*name, ext, file->size(), *mtimeMs, lookup, otherBytes);
      if (choice.kind == NameChoice::Kind::kNoFreeName)
        return SaveError(base::Error("no free name for " + *name + " in " + shareFolder_));
      if (choice.kind == NameChoice::Kind::kSave) {
        auto placed = file->PlaceAs(choice.name);
        if (!placed.ok()) return SaveError(placed.error());
        if (placed.value())
          return PlacedFile{choice.name, shareFolder_ + choice.name, ext, file->size(), false};
        // A program other than this one took the name before the file moved there; the next
        // choice sees it.
        if (++takenByOthers == 3)
          return SaveError(
              base::Error("names taken meanwhile for " + *name + " in " + shareFolder_));
        continue;
      }
    }
    auto same = disk_.SameContent(shareFolder_ + choice.name, file->tempPath());
    if (!same.ok()) return SaveError(same.error());
    if (same.value())
      return PlacedFile{choice.name, shareFolder_ + choice.name, ext, file->size(), true};
    otherBytes.insert(choice.name);
  }
}

}  // namespace lanHttp
