/*
 * Carries out one SNTP exchange over IPv4 under a single deadline taken from options.timeout,
 * covering both the lookup and the wait for a reply. The request is a 48-byte client header with a
 * random nonce in its transmit field. Replies are read until one echoes that nonce as its origin,
 * then checked field by field. The offset comes from the four timestamps as ((t2 - t1) + (t3 -
 * t4)) / 2. ClockCheck reduces this to "1" when the clocks differ by more than 30 seconds and "0"
 * otherwise, failures included.
 */
#include "platform/ntp.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "platform/ntp_socket.h"

namespace platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr int64_t kNtpToUnixSeconds = 2208988800;  // 1900-01-01 to 1970-01-01
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr size_t kPacketSize = 48;

// Field offsets in the 48-byte header.
constexpr size_t kOriginAt = 24, kReceiveAt = 32, kTransmitAt = 40;

// NTP fields are big-endian, so the first byte is the most significant.
uint64_t ReadU64(const unsigned char* p) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
  return value;
}

void WriteU64(unsigned char* p, uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) p[i] = static_cast<unsigned char>(value);
}

// The system's lookup cannot be given a time limit, so it runs on a thread of its own that is
// left behind (holding its own share of the state) when the limit passes first.
base::Result<uint32_t> ResolveIPv4(const std::string& host, steady_clock::time_point deadline) {
  // A numeric address needs no lookup thread.
  if (std::optional<uint32_t> numeric = ntp_socket::NumericIPv4(host)) return *numeric;

  struct Lookup {
    base::Mutex mutex;
    base::CondVar finished;
    bool done GUARDED_BY(mutex) = false;
    base::Result<uint32_t> address GUARDED_BY(mutex) = uint32_t{0};
  };
  // Shared ownership keeps the state alive for the detached thread after this function has
  // returned on a timeout.
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host] {
      base::Result<uint32_t> address = ntp_socket::LookUpIPv4(host);
      base::MutexLock lock(lookup->mutex);
      lookup->address = std::move(address);
      lookup->done = true;
      lookup->finished.NotifyAll();
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error("ntp: lookup of " + host + ": " + e.what());
  }
  base::MutexLock lock(lookup->mutex);
  // The loop also ends when WaitUntil returns false. Only done decides the outcome, so a result
  // set just before the check is still used.
  while (!lookup->done && lookup->finished.WaitUntil(lookup->mutex, deadline)) {
  }
  if (!lookup->done) return base::Error("ntp: lookup of " + host + " timed out");
  if (!lookup->address.ok())
    return base::Error("ntp: lookup of " + host + ": " + lookup->address.error().text());
  return lookup->address.value();
}

uint64_t RandomNonce() {
  std::random_device device;
  // Two 32-bit draws, the first shifted into the high half.
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// Checks a reply that answers our request; "" when it may be used.
std::string CheckReply(const unsigned char* reply) {
  // The first byte packs the leap indicator (2 bits), version (3 bits) and mode (3 bits). Mode 4
  // is a server reply.
  const int leap = reply[0] >> 6;
  const int version = (reply[0] >> 3) & 7;
  const int mode = reply[0] & 7;
  const int stratum = reply[1];
  if (mode != 4) return "not a server reply (mode " + std::to_string(mode) + ")";
  if (version < 3 || version > 4) return "unsupported version " + std::to_string(version);
  if (leap == 3) return "server clock not synchronised";
  if (stratum == 0) {
    // A kiss-o'-death packet: the reference id holds a four-letter reason.
    std::string code;
    for (size_t i = 12; i < 16; ++i)
      if (reply[i] >= 0x20 && reply[i] < 0x7F) code += static_cast<char>(reply[i]);
    return "server refused (kiss code " + code + ")";
  }
  if (stratum >= 16) return "server unsynchronised (stratum " + std::to_string(stratum) + ")";
  // A zero receive or transmit timestamp would make the offset meaningless.
  if (ReadU64(reply + kReceiveAt) == 0 || ReadU64(reply + kTransmitAt) == 0)
    return "reply without timestamps";
  return {};
}

}  // namespace

uint64_t ToNtpTimestamp(system_clock::time_point time) {
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(time.time_since_epoch()).count();
  // Splits the time into whole seconds and a nonnegative nanosecond remainder, moving a negative
  // remainder into the previous second.
  int64_t seconds = ns / kNanosPerSecond;
  int64_t rest = ns % kNanosPerSecond;
  if (rest < 0) rest += kNanosPerSecond, --seconds;
  // The fraction is rest·2^32/1e9, rounded to nearest; rest 500000000 gives 0x80000000. When
  // rounding reaches 2^32 (rest just under one second), the fraction becomes 0 and the second
  // advances.
  uint64_t fraction = ((static_cast<uint64_t>(rest) << 32) + kNanosPerSecond / 2) / kNanosPerSecond;
  if (fraction >> 32) fraction = 0, ++seconds;
  // The cast keeps the seconds modulo 2^32, the width of the wire field.
  const auto ntpSeconds = static_cast<uint32_t>(seconds + kNtpToUnixSeconds);
  return (static_cast<uint64_t>(ntpSeconds) << 32) | fraction;
}

// The wire carries only seconds modulo 2^32, so `near` picks the era: the signed 32-bit difference
// takes the value within about 68 years of it. If near's NTP seconds end in ...100 and the wire
// says ...90, delta is -10.
system_clock::time_point FromNtpTimestamp(uint64_t timestamp, system_clock::time_point near) {
  const int64_t nearSeconds =
      std::chrono::floor<std::chrono::seconds>(near).time_since_epoch().count() + kNtpToUnixSeconds;
  const auto wireSeconds = static_cast<uint32_t>(timestamp >> 32);
  const auto delta = static_cast<int32_t>(wireSeconds - static_cast<uint32_t>(nearSeconds));
  const int64_t unixSeconds = nearSeconds + delta - kNtpToUnixSeconds;
  const uint64_t fraction = timestamp & 0xFFFFFFFFu;
  // Adding 2^31 before shifting right by 32 rounds the nanoseconds to nearest.
  const auto fractionNs = static_cast<int64_t>((fraction * kNanosPerSecond + (1ull << 31)) >> 32);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      nanoseconds(unixSeconds * kNanosPerSecond + fractionNs)));
}

base::Result<NtpTime> QueryNtp(const std::string& host, const NtpOptions& options) {
  // options.now, when set, replaces the system clock for t1 and t4.
  const auto now = [&] { return options.now ? options.now() : system_clock::now(); };
  const auto deadline = steady_clock::now() + options.timeout;
  const std::string where = host + ":" + std::to_string(options.port);

  auto address = ResolveIPv4(host, deadline);
  if (!address.ok()) return address.error();
  auto connection = ntp_socket::Connection::Open(address.value(), options.port, where);
  if (!connection.ok()) return connection.error();
  ntp_socket::Connection& socket = connection.value();

  // The transmit field carries a random value rather than our clock: the server echoes it as
  // the origin, which ties the reply to this request and tells an off-path sender nothing.
  std::array<unsigned char, kPacketSize> request{};
  request[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  const uint64_t nonce = RandomNonce();
  WriteU64(request.data() + kTransmitAt, nonce);
  const system_clock::time_point t1 = now();
  if (auto error = socket.Send(request.data(), request.size())) return error;

  std::array<unsigned char, 1024> reply{};
  for (;;) {
    // The time left is rounded up to milliseconds, so a fraction of a millisecond still gives one
    // more wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0)
      return base::Error("ntp: no reply from " + where + " within " +
                         std::to_string(options.timeout.count()) + " ms");
    auto received = socket.Receive(reply.data(), reply.size(), left);
    const system_clock::time_point t4 = now();
    if (!received.ok()) return received.error();
    const size_t n = received.value();
    // Short packets and replies not carrying our nonce are skipped, and waiting goes on until the
    // deadline.
    if (n < kPacketSize || ReadU64(reply.data() + kOriginAt) != nonce)
      continue;  // not an answer to this request
    if (std::string problem = CheckReply(reply.data()); !problem.empty())
      return base::Error("ntp: " + where + ": " + problem);

    // t4 serves as the reference for picking the era of both server timestamps.
    const auto t2 = FromNtpTimestamp(ReadU64(reply.data() + kReceiveAt), t4);
    const auto t3 = FromNtpTimestamp(ReadU64(reply.data() + kTransmitAt), t4);
    // With t1=0, t2=5, t3=6 and t4=3 seconds, ((5-0)+(6-3))/2 gives an offset of 4 s.
    const auto offset = std::chrono::duration_cast<nanoseconds>((t2 - t1) + (t3 - t4)) / 2;
    return NtpTime{t4, offset};
  }
}

std::string ClockCheck(const std::string& host, const NtpOptions& options) {
  auto answer = QueryNtp(host, options);
  // A failed query gives "0", the same as clocks that agree.
  if (!answer.ok()) return "0";
  using std::chrono::floor;
  using std::chrono::seconds;
  // Both times are floored to whole seconds before they are compared.
  const int64_t server = floor<seconds>(answer.value().time()).time_since_epoch().count();
  const int64_t local = floor<seconds>(answer.value().local).time_since_epoch().count();
  return std::llabs(server - local) > 30 ? "1" : "0";
}

}  // namespace platform
