// Bodies of POST "/share/sync" come from anyone on the LAN, and the same host-record reader
// takes apart the answers of peers. Whatever the bytes: no crash, no exception, a reply that is
// always a well-formed envelope, nothing stored under an address other than the sender's, and a
// record that is accepted survives being written out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/process_state.h"
#include "common/records_json.h"
#include "lanHttp/handle.h"
#include "platform/log.h"

namespace {

constexpr const char* kOwnIp = "10.0.0.1";
constexpr const char* kSender = "10.0.0.2";
constexpr const char* kBystander = "10.0.0.3";

class NoLog : public platform::LogSink {
  void Write(std::string_view, std::string_view) override {}
};

class SerialisingSink : public common::EventSink {
  void Emit(std::string_view, const nlohmann::ordered_json& payload) override {
    volatile size_t size = common::DumpJson(payload).size();
    (void)size;
  }
};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Reading what was written gives the same text again.
template <typename T>
void CheckRoundTrip(std::string_view text) {
  base::Result<T> first = common::FromJsonText<T>(text);
  if (!first.ok()) return;
  const std::string written = common::ToJsonText(first.value());
  base::Result<T> second = common::FromJsonText<T>(written);
  Check(second.ok());
  Check(common::ToJsonText(second.value()) == written);
}

std::shared_ptr<common::HostData> Host(const std::string& ip, const std::string& nick) {
  auto host = std::make_shared<common::HostData>();
  host->Ip = ip;
  host->Nick = nick;
  return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    platform::SetLogSink(std::make_shared<NoLog>());
    return true;
  }();
  (void)once;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  CheckRoundTrip<common::HostData>(text);
  CheckRoundTrip<common::JsonShareList>(text);

  common::ProcessState state;
  SerialisingSink events;
  state.SetEventSink(&events);
  state.SetHostIp(kOwnIp);
  state.hostRegistry.SetHost(*Host(kOwnIp, "me"));
  state.hostRegistry.SetHost(*Host(kBystander, "bystander"));
  lanHttp::Handle handle("", state);

  http::Request request;
  request.method = "POST";
  request.path = "/share/sync";
  request.body = std::string(text);
  request.remoteAddress = kSender;
  request.headers.emplace_back("X-Forwarded-For", kBystander);
  http::Response response;
  handle.Sync(request, response);

  Check(response.status == 200);
  base::Result<common::JsonShareList> reply =
      common::FromJsonText<common::JsonShareList>(response.body);
  Check(reply.ok());
  Check(reply.value().Code == 0 || reply.value().Code == 1);
  if (reply.value().Code == 0) Check(reply.value().Data.Ip == kOwnIp);

  const common::HostMap hosts = state.hostRegistry.Snapshot();
  Check(hosts.at(kOwnIp).Nick == "me");
  Check(hosts.at(kBystander).Nick == "bystander");
  Check(hosts.size() == (reply.value().Code == 0 ? 3u : 2u));
  if (auto sender = hosts.find(kSender); sender != hosts.end()) {
    Check(sender->second.Ip == kSender);
    for (const common::Share& share : sender->second.Share) Check(share.Ip == kSender);
  }
  state.SetEventSink(nullptr);
  return 0;
}
