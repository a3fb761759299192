#include "lanHttp/handle.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <deque>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_budget.h"
#include "common/integer.h"
#include "common/limits.h"
#include "common/peer_record.h"
#include "common/peer_view.h"
#include "common/records_json.h"
#include "lanHttp/signing.h"
#include "platform/memory.h"
#include "protocol/protocol.h"

namespace lanHttp {

namespace {

// The numeric value of a dotted IPv4 text, or nullopt.
std::optional<uint32_t> Ipv4Value(std::string_view text) {
  const std::string copy(text);
  in_addr address{};
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

// The "/host" reply {"code":0,"msg":"","data":{"host":{address: record, ...}}}, a piece at a
// time; a large record goes out in slices, so no piece is large.
class HostListPieces {
 public:
  using Texts = std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>;
  explicit HostListPieces(Texts texts) : texts_(std::move(texts)) {}

  std::optional<std::string> Next() {
    static constexpr size_t kSlice = size_t{256} << 10;
    if (done_) return std::nullopt;
    if (!started_) {
      started_ = true;
      return std::string(R"({"code":0,"msg":"","data":{"host":{)");
    }
    if (host_ == texts_.size()) {
      done_ = true;
      texts_.clear();
      return std::string("}}}");
    }
    const std::string& text = *texts_[host_].second;
    std::string piece;
    if (offset_ == 0) {
      if (host_ > 0) piece += ',';
      piece += common::DumpJson(nlohmann::ordered_json(texts_[host_].first));
      piece += ':';
    }
    const size_t length = std::min(kSlice, text.size() - offset_);
    piece.append(text, offset_, length);
    offset_ += length;
    if (offset_ == text.size()) {
      texts_[host_].second.reset();  // sent: the registry alone decides how long it lives
      ++host_;
      offset_ = 0;
    }
    return piece;
  }

 private:
  Texts texts_;
  size_t host_ = 0;
  size_t offset_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// A record at least this large hands its parse's memory back to the system once filed.
constexpr size_t kReleaseAfterBytes = size_t{1} << 20;

}  // namespace

std::string ClientAddress(const http::Request& request) {
  constexpr std::string_view kMappedPrefix = "::ffff:";
  std::string_view address = request.remoteAddress;
  if (address.size() > kMappedPrefix.size() &&
      strncasecmp(address.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0 &&
      Ipv4Value(address.substr(kMappedPrefix.size())))
    address.remove_prefix(kMappedPrefix.size());
  return std::string(address);
}

bool AddressLess(std::string_view a, std::string_view b) {
  const auto x = Ipv4Value(a), y = Ipv4Value(b);
  if (x && y) return *x != *y ? *x < *y : a < b;
  if (x || y) return x.has_value();
  return a < b;
}

Handle::Handle(std::string runPath, common::ProcessState& state)
    : RunPath(std::move(runPath)), state_(state) {}

CallerOrigin Handle::Caller(const http::Request& request) const {
  return JudgeOrigin(request.headers, ClientAddress(request), [this](std::string_view address) {
    return state_.IsOwnAddress(address) || state_.hostRegistry.HasHost(std::string(address));
  });
}

void Handle::JsonResult(const http::Request& request, http::Response& response, int32_t code,
                        PeerMessage message, nlohmann::ordered_json data,
                        std::optional<int64_t> total) const {
  AddCors(request, response);
  common::JsonResultData envelope;
  envelope.Code = code;
  envelope.Msg = std::string(message.text);
  envelope.MsgCode = std::string(message.code);
  envelope.Data = std::move(data);
  envelope.Total = total;
  response.status = 200;
  response.SetContent(common::ToJsonText(envelope), std::string(kJsonContentType));
}

void Handle::Status(const http::Request& request, http::Response& response, int status) const {
  AddCors(request, response);
  response.status = status;
  response.body.clear();
}

void Handle::AbortWithError(const http::Request& request, http::Response& response,
                            const base::Error& error) const {
  Status(request, response, 500);
  response.error = error.text();
}

void Handle::AddCors(const http::Request& request, http::Response& response) const {
  for (auto& [name, value] : CorsHeaders(Caller(request)))
    response.SetHeader(name, std::move(value));
}

void Handle::GetHostShareList(const http::Request& request, http::Response& response) const {
  // Local paths stay on their computers: the registry's texts of its records are the peers'
  // view already. They are shared with the registry and sent piece by piece, so a reply costs
  // no copy of the registry however many are sent at once.
  auto texts = state_.hostRegistry.PeerTexts();
  // A client that reached this host by another of its addresses (one on a second subnet) may
  // not reach the one this host's record is kept under: the record is listed under the
  // address the client used, so that its downloads go where it can reach.
  const std::string hostIp = state_.HostIp();
  const std::string& used = request.localAddress;
  if (!used.empty() && used != hostIp && !used.starts_with("127.") && state_.IsOwnAddress(used))
    for (auto& [address, text] : texts)
      if (address == hostIp) address = used;
  std::sort(texts.begin(), texts.end(),
            [](const auto& a, const auto& b) { return AddressLess(a.first, b.first); });
  AddCors(request, response);
  response.status = 200;
  response.SetHeader("Content-Type", std::string(kJsonContentType));
  response.stream = http::StreamChannel::FromSource(
      [pieces = HostListPieces(std::move(texts))]() mutable { return pieces.Next(); });
}

// A peer's own host record as it arrives: its text is kept, a piece at a time, under the
// budget of records in flight, and parsed once it is whole. The pieces are handed to the
// parser and let go as it goes, so the text and the parsed record never both stay whole.
class SyncBody final : public http::RequestBodySink {
 public:
  SyncBody(const Handle& handle, common::ProcessState& state, common::ByteBudget::Hold room)
      : handle_(handle), state_(state), room_(std::move(room)) {}

  base::Error Write(std::string_view piece) override {
    received_ += piece.size();
    if (received_ > room_.bytes()) {
      // As the parser's reader grows it: a step at a time keeps the budget's lock out of most
      // pieces.
      const size_t shortfall = received_ - room_.bytes();
      if (!room_.Grow(std::max(shortfall, common::BudgetedReader::kGrowStep)) &&
          !room_.Grow(shortfall)) {
        overBudget_ = true;
        return base::Error("the records in flight fill their budget");
      }
    }
    pieces_.emplace_back(piece);
    return {};
  }

  void Finish(const http::Request& request, http::Response& response, http::BodyEnd end) override {
    if (end != http::BodyEnd::kComplete) {
      handle_.JsonResult(request, response, 1, overBudget_ ? kBusy : kBadParameter);
      return;
    }
    common::BudgetedReader reader(
        [this](char* data, size_t capacity) -> std::optional<size_t> {
          if (pieces_.empty()) return size_t{0};
          std::string& front = pieces_.front();
          const size_t n = std::min(capacity, front.size() - offset_);
          std::copy_n(front.data() + offset_, n, data);
          offset_ += n;
          if (offset_ == front.size()) {
            pieces_.pop_front();
            offset_ = 0;
          }
          return n;
        },
        room_);
    std::istream in(&reader);
    base::Result<nlohmann::ordered_json> parsed = common::ParsePeerJson(in);
    auto record = parsed.ok() ? common::TakeHostData(std::move(parsed).value())
                              : base::Result<common::HostData>(parsed.error());
    pieces_.clear();
    if (!record.ok()) {
      if (reader.consumed() > kReleaseAfterBytes) platform::ReleaseFreeMemory();
      handle_.JsonResult(request, response, 1, reader.overBudget() ? kBusy : kBadParameter);
      return;
    }
    // The record is filed under the address the connection came from, as the caller files
    // our answer under the address it called: a body cannot place itself under another
    // host's key.
    const std::string sender = ClientAddress(request);
    const std::string ownIp = state_.HostIp();
    // A record from this host itself (any of its own addresses, loopback included) changes
    // nothing: this host's entry is its own to keep.
    if (!state_.IsOwnAddress(sender)) {
      // PutHost sets the record's ip fields to `sender` and keeps the registry within its
      // bounds; a record past them is not kept, and not announced.
      common::netShare::Stored stored =
          state_.hostRegistry.PutHost(sender, std::move(record).value(), ownIp);
      // A large record leaves its parse's memory free on this worker's arena.
      if (reader.consumed() > kReleaseAfterBytes) platform::ReleaseFreeMemory();
      room_ = common::ByteBudget::Hold();
      if (stored.kept) {
        state_.Emit(protocol::kEventFindHost, {{"ip", sender},
                                               {"nick", stored.nick},
                                               {"shareCount", std::to_string(stored.shareCount)}});
        state_.HostHeard(sender);
      }
    }

    const std::optional<common::HostData> own = state_.hostRegistry.GetHost(ownIp);
    handle_.JsonResult(
        request, response, 0, {},
        own ? nlohmann::ordered_json(common::ForPeers(*own)) : nlohmann::ordered_json());
  }

 private:
  const Handle& handle_;
  common::ProcessState& state_;
  common::ByteBudget::Hold room_;
  std::deque<std::string> pieces_;  // the text not yet parsed
  size_t offset_ = 0;               // of the parse in pieces_.front()
  size_t received_ = 0;
  bool overBudget_ = false;
};

std::unique_ptr<http::RequestBodySink> Handle::BeginSync(const http::Request& request,
                                                         http::Response& response) const {
  // Records being received share one budget, so many large senders at once cost no more than
  // the budget; the room is taken before the body is read, for as many bytes as it declares
  // (a body without a length takes room as it arrives).
  const std::optional<uint64_t> declared =
      request.HasHeader("Content-Length")
          ? common::ParseInteger<uint64_t>(request.Header("Content-Length"))
          : std::optional<uint64_t>(0);
  std::optional<common::ByteBudget::Hold> room;
  if (declared && *declared <= common::kMaxSyncBodyBytes)
    room = common::RecordsInFlight().TryTake(*declared);
  if (!room) {
    JsonResult(request, response, 1, kBusy);
    response.close = true;  // the body stays unread
    return nullptr;
  }
  return std::make_unique<SyncBody>(*this, state_, std::move(*room));
}

void Handle::Sync(const http::Request& request, http::Response& response) const {
  std::unique_ptr<http::RequestBodySink> sink = BeginSync(request, response);
  if (!sink) return;
  const base::Error error = request.body.empty() ? base::Error() : sink->Write(request.body);
  sink->Finish(request, response, error ? http::BodyEnd::kRefused : http::BodyEnd::kComplete);
}

}  // namespace lanHttp
