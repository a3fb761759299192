// Multicast datagrams from an untrusted LAN: the decoder and the message handler must never
// read outside a datagram, crash or hang, whatever the bytes.
//
// Input layout: byte 0 chooses the sender and whether to re-sign; the rest is the datagram.
// A random digest almost never matches, so with the "re-sign" bit the target stamps a fresh time
// and the correct digest over the fuzzed Type and Length, letting the fuzzer reach the body
// parsing and every kind of the handler.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/records_json.h"
#include "common/util.h"
#include "lanNet/messages.h"
#include "lanNet/packet.h"
#include "platform/log.h"

namespace {

constexpr const char* kKey = "Fz4#kP9$mQ2!wX7&rT5*yB3@";
constexpr int64_t kNow = 1'765'000'000;
const char* const kSenders[] = {"10.0.0.2", "10.0.0.3", "10.0.0.1", "192.168.9.9"};

class NoLog : public platform::LogSink {
  void Write(std::string_view, std::string_view) override {}
};

// Events are serialised as the bridge would, so titles and nicks with invalid UTF-8 reach the
// JSON writer.
class SerialisingSink : public common::EventSink {
  void Emit(std::string_view, const nlohmann::ordered_json& payload) override {
    volatile size_t size = common::DumpJson(payload).size();
    (void)size;
  }
};

// A join makes the handler exchange records with the sender; here the exchange answers at once,
// alternately failing and succeeding.
class FakeSync : public lanNet::HostExchange {
 public:
  void ExchangeWith(const std::string& ip, Done done) override {
    if (++calls_ % 2 == 0) return done(base::Error("refused"));
    done(lanNet::HostSummary{{"ip", ip}, {"nick", "peer"}, {"shareCount", "0"}});
  }

 private:
  int calls_ = 0;
};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void Resign(std::vector<uint8_t>& datagram) {
  if (datagram.size() < lanNet::kHeaderSize) return;
  // Anything from 29 s behind to 30 min ahead, so both sides of the freshness rules are hit.
  const int64_t time = kNow - 29 + (datagram[1] % 64) * 28;
  auto timeBytes = common::Int64ToBytes(time);
  std::memcpy(datagram.data() + 1, timeBytes.data(), 8);
  const int64_t length =
      common::BytesToInt64(std::span<const uint8_t>(datagram).subspan(25).first<8>());
  auto sign = lanNet::PacketDigest(datagram[0], time, length, kKey);
  Check(sign.has_value());
  std::memcpy(datagram.data() + 9, sign->data(), sign->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    platform::SetLogSink(std::make_shared<NoLog>());
    return true;
  }();
  (void)once;
  if (size == 0) return 0;

  const uint8_t control = data[0];
  std::vector<uint8_t> datagram(data + 1, data + size);
  if (control & 1) Resign(datagram);
  const std::string sender = kSenders[(control >> 1) % std::size(kSenders)];

  const lanNet::Decoder decoder(kKey, [] { return kNow; });
  const lanNet::DecodeResult decoded = decoder.Decode(datagram, kNow);
  if (decoded.ok()) {
    const lanNet::Packet& packet = decoded.packet;
    Check(packet.Time > kNow - lanNet::kMaxAgeSeconds &&
          packet.Time <= kNow + lanNet::kMaxAheadSeconds);
    if (packet.Type == lanNet::kNewShare || packet.Type == lanNet::kEditHostName) {
      Check(packet.Length >= 0 && packet.Share.Title.size() == static_cast<size_t>(packet.Length));
    }
    if (packet.Type == lanNet::kNewShare) {
      Check(packet.Share.Ext.size() <= lanNet::kExtSize);
      Check(packet.Share.Ext.find('\0') == std::string::npos);
      // What was read is what a sender would have written: encoding it again round-trips.
      if (packet.Share.Title.size() < static_cast<size_t>(lanNet::kTextLimit)) {
        const lanNet::Encoder encoder(kKey, [] { return kNow; });
        auto again = encoder.NewShare(packet.Share);
        Check(again.ok());
        auto redecoded = decoder.Decode(again.value(), kNow);
        Check(redecoded.ok());
        const common::Share& a = packet.Share;
        const common::Share& b = redecoded.packet.Share;
        Check(a.ShareId == b.ShareId && a.Title == b.Title && a.Ext == b.Ext && a.Size == b.Size &&
              a.ExpireTime == b.ExpireTime);
      }
    }
  }

  // The handler on a peer that has finished Init and knows one other host.
  common::ProcessState state;
  SerialisingSink events;
  state.SetEventSink(&events);
  state.SetHostIp("10.0.0.1");
  state.SetOwnAddresses(common::OwnAddresses({"10.0.0.1", "127.0.0.1"}, /*loopback=*/false));
  common::Profile profile;
  profile.Nick = "me";
  state.SetLocalProfile(profile);
  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    auto host = std::make_shared<common::HostData>();
    host->Ip = ip;
    host->Nick = ip;
    common::Share share;
    share.ShareId = 7;
    share.Ip = ip;
    host->Share.push_back(share);
    state.hostRegistry.SetHost(std::move(*host));
  }
  FakeSync sync;
  lanNet::MessageHandler::Options onePlace;
  onePlace.joins.maxInFlight = 1;
  onePlace.joins.maxWaiting = 1;
  lanNet::MessageHandler handler(state, decoder, sync, onePlace);
  handler.unPacket(sender, datagram);
  handler.WaitIdle();
  // The own entry is never touched from outside.
  const common::HostMap hosts = state.hostRegistry.Snapshot();
  Check(hosts.at("10.0.0.1").Nick == "10.0.0.1");
  Check(hosts.at("10.0.0.1").Share.size() == 1);
  state.SetEventSink(nullptr);
  return 0;
}
