// POST "/upload": a phone (or another PC) sends a file into this host's share folder.
//
// The server hands the multipart body over in pieces as it arrives (an upload that waits for
// its sender holds no thread); the share folder's intake (upload_intake.h) takes each piece,
// keeps the file within the room it claimed and, once the whole body is in, gives the file
// its name. Here the stored file becomes a row of the received list and an "UploadReceived"
// event.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/datetime.h"
#include "common/integer.h"
#include "common/process_state.h"
#include "common/records.h"
#include "common/records_json.h"
#include "common/snowflake.h"
#include "lanHttp/lan_http.h"
#include "lanHttp/upload_intake.h"
#include "platform/log.h"
#include "protocol/protocol.h"

namespace lanHttp {

namespace {

constexpr std::string_view kLogHistoryError = "保存其他主机上传数据失败:";

std::optional<uint64_t> DeclaredLength(const http::Request& request) {
  if (!request.HasHeader("Content-Length")) return std::nullopt;
  const std::string_view text = request.Header("Content-Length");
  return common::ParseInteger<uint64_t>(text);
}

// The envelope of a refusal, in the intake's words. `unread`: the body was not read to its
// end, so the client's next bytes would be the rest of it and the connection cannot carry
// another request.
void AnswerRefusal(const Handle& handle, const http::Request& request, http::Response& response,
                   const base::Error& error, bool unread) {
  const std::string code = error.code();
  handle.JsonResult(request, response, 1, PeerMessage{error.text(), code});
  if (unread) response.close = true;
}

class UploadReceiver;

// One upload's body on its way into the share folder.
class UploadBody final : public http::RequestBodySink {
 public:
  UploadBody(std::shared_ptr<const UploadReceiver> receiver, std::unique_ptr<IncomingForm> form)
      : receiver_(std::move(receiver)), form_(std::move(form)) {}

  base::Error Write(std::string_view piece) override { return form_->Write(piece); }
  void Finish(const http::Request& request, http::Response& response, http::BodyEnd end) override;

 private:
  const std::shared_ptr<const UploadReceiver> receiver_;
  const std::unique_ptr<IncomingForm> form_;
};

// One receiver for every upload; it keeps no state between requests.
class UploadReceiver : public std::enable_shared_from_this<UploadReceiver> {
 public:
  // `handle` makes the replies, `state` carries the page events and `intake` stores the files;
  // all must outlive the receiver.
  UploadReceiver(const Handle& handle, const common::ProcessState& state,
                 std::shared_ptr<const UploadIntake> intake, sqlite::Store& store)
      : handle_(handle), state_(state), intake_(std::move(intake)), store_(store) {}

  // Admission, before any body byte is read; null when the reply is already written.
  std::unique_ptr<http::RequestBodySink> UploadFile(const http::Request& request,
                                                    http::Response& response) const {
    auto form = intake_->Begin(request.Header("Content-Type"), DeclaredLength(request));
    if (!form.ok()) {
      AnswerRefusal(handle_, request, response, form.error(), true);
      return nullptr;
    }
    return std::make_unique<UploadBody>(shared_from_this(), std::move(form).value());
  }

  // The reply once the body has ended.
  void Answer(const http::Request& request, http::Response& response, IncomingForm& form,
              http::BodyEnd end) const {
    const bool bodyComplete = end == http::BodyEnd::kComplete && form.complete();
    auto placed = intake_->Place(form, bodyComplete);
    if (!placed.ok())
      return AnswerRefusal(handle_, request, response, placed.error(), !bodyComplete);
    // Success also when the same file was received before (nothing is stored then).
    if (!placed.value().receivedBefore) Record(request, placed.value());
    handle_.JsonResult(request, response, 0);
  }

 private:
  // The received list's row and its event. The file is saved either way: a row that cannot be
  // stored is logged and the upload still succeeds. Only a stored row is announced: the
  // received tab lists the store, so a row it was told about must still be there on its next
  // reload.
  void Record(const http::Request& request, const PlacedFile& file) const {
    common::DownLoadHistory row;
    row.HistoryId = common::GetSnowFlakeId();
    row.Title = file.name;
    row.LocalPath = file.path;
    row.Ip = ClientAddress(request);
    row.Ext = file.ext;
    row.Size = file.size;
    row.Finish = file.size;
    row.Status = common::kStatusComplete;
    row.CreateTime = row.UpdateTime =
        common::DateTime::FromStoreText(common::LocalStoreTimeNow()).value_or(common::DateTime());
    if (auto error = store_.AddHistory(row)) {
      platform::LogError(std::string(kLogHistoryError) + error.text());
      return;
    }
    state_.Emit(protocol::kEventUploadReceived, nlohmann::ordered_json(row));
  }

  const Handle& handle_;
  const common::ProcessState& state_;
  const std::shared_ptr<const UploadIntake> intake_;
  sqlite::Store& store_;
};

void UploadBody::Finish(const http::Request& request, http::Response& response, http::BodyEnd end) {
  receiver_->Answer(request, response, *form_, end);
}

}  // namespace

void LanHttp::InstallUploadRoute(http::Server& server) {
  auto receiver = std::make_shared<UploadReceiver>(handle_, state_, intake_, *options_.store);
  // No body limit here: the free space of the disk is the limit, checked above.
  server.StreamRoute("POST", std::string(protocol::kPathUpload),
                     [receiver](const http::Request& request, http::Response& response) {
                       return receiver->UploadFile(request, response);
                     },
                     {.maxBody = std::numeric_limits<std::size_t>::max()});
}

}  // namespace lanHttp
