// POST "/upload": a phone (or another PC) sends a file into this host's share folder.
//
// The server hands the multipart body over in pieces as it arrives (an upload that waits for
// its sender holds no thread); the program's own multipart reader takes each piece and the
// file's bytes go into a temporary file in the share folder's hidden incoming folder, so an
// upload of any size costs a small, fixed amount of memory. The file is synced to disk before it
// gets its name. Only when the whole body is in does the handler choose the file's name, under the
// one upload lock, and move the temporary file there without replacing anything; a cut or refused
// upload leaves no file behind under a real name.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "common/datetime.h"
#include "common/file_name.h"
#include "common/integer.h"
#include "common/process_state.h"
#include "common/records.h"
#include "common/records_json.h"
#include "common/snowflake.h"
#include "common/util.h"
#include "http/multipart.h"
#include "lanHttp/lan_http.h"
#include "lanHttp/signing.h"
#include "lanHttp/upload_names.h"
#include "lanHttp/upload_space.h"
#include "platform/log.h"
#include "platform/share_disk.h"
#include "protocol/protocol.h"

namespace lanHttp {

namespace {

constexpr PeerMessage kNoUploadFile{"未获取到上传文件。", "no_upload_file"};
constexpr PeerMessage kDiskInfoError{"获取硬盘信息错误。", "disk_info_error"};
constexpr PeerMessage kDiskFull{"电脑硬盘空间不足。", "disk_full"};
constexpr PeerMessage kSaveError{"保存文件错误。", "save_error"};

constexpr std::string_view kLogFileError = "保存其他主机上传文件失败:";
constexpr std::string_view kLogHistoryError = "保存其他主机上传数据失败:";
constexpr std::string_view kLogTimesError = "文件上传修改文件属性失败:";

constexpr std::string_view kFilePart = "file";
constexpr std::string_view kLastModifiedPart = "lastModified";
// A millisecond time has at most 20 characters; a longer field is not a number we accept.
constexpr std::size_t kMaxFieldBytes = 64;

void LogWith(std::string_view message, const base::Error& error) {
  platform::LogError(std::string(message) + error.text());
}

// The answer to a request whose body was not read to its end: the client's next bytes would
// be the rest of that body, so the connection cannot carry another request.
void AnswerUnread(const Handle& handle, const http::Request& request, http::Response& response,
                  PeerMessage message) {
  handle.JsonResult(request, response, 1, message);
  response.close = true;
}

std::optional<uint64_t> DeclaredLength(const http::Request& request) {
  if (!request.HasHeader("Content-Length")) return std::nullopt;
  const std::string_view text = request.Header("Content-Length");
  return common::ParseInteger<uint64_t>(text);
}

// What the multipart body delivered, gathered part by part while it streams in.
class UploadForm {
 public:
  // `room` must outlive the form; it grows as the file does.
  UploadForm(platform::ShareDisk& disk, std::string shareFolder, UploadSpace::Claim& room)
      : disk_(disk), shareFolder_(std::move(shareFolder)), room_(room) {}

  // A part begins. Only the first "file" part and the first "lastModified" field count;
  // anything else is read past.
  bool BeginPart(const http::PartHeader& part) {
    current_ = Part::kIgnored;
    if (part.name == kFilePart && part.filename && !file_ && !failure_) {
      auto created = disk_.CreateIncoming(shareFolder_);
      if (!created.ok()) {
        LogWith(kLogFileError, created.error());
        failure_ = kSaveError;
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
  bool Receive(const char* data, std::size_t size) {
    switch (current_) {
      case Part::kFile:
        // Counted before writing: the claim must hold the file, not merely what came so far.
        if (!room_.Cover(file_->size() + static_cast<int64_t>(size))) {
          failure_ = kDiskFull;
          return false;
        }
        if (auto error = file_->Write(data, size)) {
          LogWith(kLogFileError, error);
          failure_ = kSaveError;
          return false;
        }
        return true;
      case Part::kLastModified:
        if (lastModified_->size() + size > kMaxFieldBytes) {
          fieldTooLong_ = true;
        } else {
          lastModified_->append(data, size);
        }
        return true;
      case Part::kIgnored:
        return true;
    }
    return true;
  }

  // The reply message of a failure found while receiving, if any.
  std::optional<PeerMessage> failure() const { return failure_; }
  platform::IncomingFile* file() { return file_.get(); }
  const std::string& fileName() const { return fileName_; }
  std::optional<int64_t> lastModifiedMs() const {
    if (!lastModified_ || fieldTooLong_) return std::nullopt;
    return ParseClientTime(*lastModified_);
  }

 private:
  enum class Part { kIgnored, kFile, kLastModified };

  platform::ShareDisk& disk_;
  const std::string shareFolder_;
  UploadSpace::Claim& room_;
  Part current_ = Part::kIgnored;
  std::unique_ptr<platform::IncomingFile> file_;
  std::string fileName_;
  std::optional<std::string> lastModified_;
  bool fieldTooLong_ = false;
  std::optional<PeerMessage> failure_;
};

class UploadReceiver;

// One upload's body on its way into the share folder: the room claimed for it, the form it
// fills and the reader that parses it. Destroyed unfinished, it takes the temporary file and
// the claim with it.
class UploadBody final : public http::RequestBodySink {
 public:
  UploadBody(std::shared_ptr<const UploadReceiver> receiver, UploadSpace::Claim room,
             platform::ShareDisk& disk, std::string shareFolder, std::string boundary)
      : receiver_(std::move(receiver)),
        room_(std::move(room)),
        form_(disk, std::move(shareFolder), room_),
        reader_(
            std::move(boundary),
            {[this](const http::PartHeader& part) { return form_.BeginPart(part); },
             [this](std::string_view data) { return form_.Receive(data.data(), data.size()); }}) {}

  base::Error Write(std::string_view piece) override { return reader_.Feed(piece); }
  void Finish(const http::Request& request, http::Response& response, http::BodyEnd end) override;

 private:
  const std::shared_ptr<const UploadReceiver> receiver_;
  UploadSpace::Claim room_;  // before form_, which grows it
  UploadForm form_;
  http::MultipartReader reader_;
};

// One receiver for every upload; it keeps no state between requests but the room they hold.
class UploadReceiver : public std::enable_shared_from_this<UploadReceiver> {
 public:
  // `handle` makes the replies and `state` carries the page events; both must outlive the
  // receiver.
  UploadReceiver(const Handle& handle, const common::ProcessState& state, platform::ShareDisk& disk,
                 std::string runPath, sqlite::Store& store)
      : handle_(handle),
        state_(state),
        disk_(disk),
        runPath_(std::move(runPath)),
        shareFolder_(runPath_ + "/share/"),
        store_(store) {}

  // Admission, before any body byte is read; null when the reply is already written.
  std::unique_ptr<http::RequestBodySink> UploadFile(const http::Request& request,
                                                    http::Response& response) const {
    const std::optional<std::string> boundary = http::FormBoundary(request.Header("Content-Type"));
    if (!boundary) {
      AnswerUnread(handle_, request, response, kNoUploadFile);
      return nullptr;
    }

    // The space is read before the body, so a body that cannot fit is refused unread. It is
    // the space of the volume the file lands on, which need not be the program's.
    auto space = disk_.SpaceOf(shareFolder_);
    if (!space.ok()) {
      AnswerUnread(handle_, request, response, kDiskInfoError);
      return nullptr;
    }
    const common::DiskUsage disk{space.value().total, space.value().available, space.value().used};
    // Free-space reserve (upload_space.h): room is claimed past the reserve and the uploads
    // in flight, and held until this request ends.
    std::optional<UploadSpace::Claim> room = space_.Take(DeclaredLength(request), disk);
    if (!room) {
      AnswerUnread(handle_, request, response, kDiskFull);
      return nullptr;
    }
    return std::make_unique<UploadBody>(shared_from_this(), std::move(*room), disk_, shareFolder_,
                                        *boundary);
  }

  // The reply once the body has ended; `formComplete` when it ended with its closing
  // boundary.
  void Answer(const http::Request& request, http::Response& response, UploadForm& form,
              bool formComplete) const {
    if (!formComplete) {
      // A refused part or a malformed body; the temporary file goes with the form.
      return AnswerUnread(handle_, request, response, form.failure().value_or(kNoUploadFile));
    }

    const std::optional<int64_t> mtimeMs = form.lastModifiedMs();
    const std::optional<std::string> name = common::SafeFileName(form.fileName());
    if (!form.file() || !mtimeMs || !name)
      return handle_.JsonResult(request, response, 1, kNoUploadFile);

    const base::Error error =
        saveUpFile(request, *form.file(), *name, common::ExtensionOf(*name), *mtimeMs);
    if (error) return handle_.JsonResult(request, response, 1, kSaveError);
    handle_.JsonResult(request, response, 0);
  }

 private:
  // Gives the received file its times and its place in the share folder and records it.
  // Success also when the same file was received before (nothing is stored then).
  base::Error saveUpFile(const http::Request& request, platform::IncomingFile& file,
                         const std::string& name, const std::string& ext, int64_t mtimeMs) const {
    // The times are set before the file gets its name, so a failure leaves neither a file
    // nor a history row behind and a retry finds the name as it was.
    if (auto error = file.SetTimes(mtimeMs)) {
      LogWith(kLogTimesError, error);
      return error;
    }
    // On the disk before it has a name, and outside the upload lock.
    if (auto error = file.Sync()) {
      LogWith(kLogFileError, error);
      return error;
    }

    auto placed = PlaceUnderFreeName(file, name, ext, mtimeMs);
    if (!placed.ok()) {
      LogWith(kLogFileError, placed.error());
      return placed.error();
    }
    const NameChoice& choice = placed.value();
    switch (choice.kind) {
      case NameChoice::Kind::kReceivedBefore:
        return {};
      case NameChoice::Kind::kNoFreeName: {
        base::Error error("no free name for " + name + " in " + shareFolder_);
        LogWith(kLogFileError, error);
        return error;
      }
      case NameChoice::Kind::kSave:
        break;
    }

    auto row = saveUploadHistory(request, choice.name, ext, file.size());
    if (!row.ok()) {
      LogWith(kLogHistoryError, row.error());  // the file is saved; the upload still succeeded
      return {};
    }
    // Only a stored row is announced: the received tab lists the store, so a row it was told
    // about must still be there on its next reload.
    state_.Emit(protocol::kEventUploadReceived, nlohmann::ordered_json(row.value()));
    return {};
  }

  // Chooses the name and moves the complete file there, under the upload lock. The file's
  // bytes and times are already written, so nothing but names is touched while it is held.
  base::Result<NameChoice> PlaceUnderFreeName(platform::IncomingFile& file, const std::string& name,
                                              const std::string& ext, int64_t mtimeMs) const {
    const std::string& folder = shareFolder_;
    const NameLookup lookup =
        [this, &folder](const std::string& candidate) -> std::optional<ExistingFile> {
      const auto entry = disk_.LookUp(folder + candidate);
      if (!entry) return std::nullopt;
      return ExistingFile{entry->regular, entry->size, entry->mtimeMs};
    };
    // Same-bytes rule: a file that matches on size (and time) counts as received before only
    // when its bytes are the upload's. They are compared outside the lock; a file that
    // differs joins `otherBytes` and the name is chosen again.
    std::set<std::string> otherBytes;
    int takenByOthers = 0;
    for (;;) {
      NameChoice choice;
      {
        base::MutexLock lock(nameMutex_);
        choice = ChooseUploadName(name, ext, file.size(), mtimeMs, lookup, otherBytes);
        if (choice.kind == NameChoice::Kind::kNoFreeName) return choice;
        if (choice.kind == NameChoice::Kind::kSave) {
          auto placed = file.PlaceAs(choice.name);
          if (!placed.ok()) return placed.error();
          if (placed.value()) return choice;
          // A program other than this one took the name before the file moved there; the
          // next choice sees it.
          if (++takenByOthers == 3) return NameChoice{};  // kNoFreeName
          continue;
        }
      }
      auto same = disk_.SameContent(folder + choice.name, file.tempPath());
      if (!same.ok()) return same.error();
      if (same.value()) return choice;
      otherBytes.insert(choice.name);
    }
  }

  // The stored row, or why it could not be stored.
  base::Result<common::DownLoadHistory> saveUploadHistory(const http::Request& request,
                                                          const std::string& name,
                                                          const std::string& ext,
                                                          int64_t size) const {
    common::DownLoadHistory row;
    row.HistoryId = common::GetSnowFlakeId();
    row.Title = name;
    row.LocalPath = shareFolder_ + name;
    row.Ip = ClientAddress(request);
    row.Ext = ext;
    row.Size = size;
    row.Finish = size;
    row.Status = common::kStatusComplete;
    row.CreateTime = row.UpdateTime =
        common::DateTime::FromStoreText(common::LocalStoreTimeNow()).value_or(common::DateTime());
    if (auto error = store_.AddHistory(row)) return error;
    return row;
  }

  const Handle& handle_;
  const common::ProcessState& state_;
  platform::ShareDisk& disk_;
  const std::string runPath_;
  const std::string shareFolder_;  // with a trailing "/"
  sqlite::Store& store_;
  mutable UploadSpace space_;  // the room held by the uploads in flight; internally locked
  // Held while an upload's name is chosen and its file moved there, so two uploads never pick
  // the same free name. Never held while a body is received or a history row is written.
  mutable base::Mutex nameMutex_;
};

void UploadBody::Finish(const http::Request& request, http::Response& response, http::BodyEnd end) {
  receiver_->Answer(request, response, form_,
                    end == http::BodyEnd::kComplete && reader_.complete());
}

}  // namespace

void LanHttp::InstallUploadRoute(http::Server& server) {
  auto receiver =
      std::make_shared<UploadReceiver>(handle_, state_, disk_, handle_.RunPath, *options_.store);
  // No body limit here: the free space of the disk is the limit, checked above.
  server.StreamRoute("POST", std::string(protocol::kPathUpload),
                     [receiver](const http::Request& request, http::Response& response) {
                       return receiver->UploadFile(request, response);
                     },
                     {.maxBody = std::numeric_limits<std::size_t>::max()});
}

}  // namespace lanHttp
