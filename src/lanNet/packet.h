// The multicast datagram: a 33-byte header on every message, a body that depends on the kind,
// an MD5 digest that proves the sender knows the shared packet key, and a freshness window.
// No sockets here: encoding yields bytes, decoding takes bytes, so both are testable and fuzzable.
//
// Header (every integer is 8-byte two's-complement little-endian):
//   offset 0  Type    1 byte
//   offset 1  Time    sender's clock, Unix seconds
//   offset 9  Sign    MD5(Type | Time | Length | 24 key bytes); the body is NOT covered
//   offset 25 Length  byte length of the variable text of the body
// Bodies, from offset 33:
//   kind 3  ShareId(8) Ext(32, zero padded) Size(8) ExpireTime(8) Title(Length bytes)
//   kind 4  ShareId(8)
//   kind 5  nickname (Length bytes)
//   kinds 1 and 2 have no body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/records.h"
#include "platform/clock.h"

namespace lanNet {

// The Type byte.
enum PacketType : uint8_t {
  kJoinGroup = 1,     // this host joined (or asks the others to resynchronise)
  kLeaveGroup = 2,    // this host is leaving
  kNewShare = 3,      // this host shares a new file
  kDelShare = 4,      // this host no longer shares a file
  kEditHostName = 5,  // this host has a new nickname
};

inline constexpr size_t kHeaderSize = 33;
inline constexpr size_t kSignSize = 16;
inline constexpr size_t kExtSize = 32;
inline constexpr size_t kNewShareTextOffset = 89;  // where a kind-3 title starts
inline constexpr int64_t kTextLimit = 1440;        // Length must stay below this
inline constexpr int64_t kMaxAgeSeconds = 30;      // a packet this old or older is stale
inline constexpr int64_t kMaxAheadSeconds = 30 * 60;

// The refusal text of an over-long variable text (shown to the user by the sending command).
inline constexpr std::string_view kTooLongError = "数据包内容超过限制";

using Bytes = std::vector<uint8_t>;

// Wall clock in whole Unix seconds. Injected so tests and fuzzers control freshness.
using UnixClock = std::function<int64_t()>;

// One datagram taken apart. Share carries the body: kind 3 fills ShareId, Title, Ext, Size and
// ExpireTime; kind 4 fills ShareId; kind 5 puts the nickname in Title. Every other field stays
// empty; Ip is the caller's to fill with the sender's address.
struct Packet {
  uint8_t Type = 0;
  int64_t Time = 0;
  std::array<uint8_t, kSignSize> Sign{};
  int64_t Length = 0;
  common::Share Share;
};

// Why a datagram was refused. Receivers drop refused packets silently; the reason exists for
// tests and diagnostics only.
enum class DecodeError {
  kNone,
  kTooShort,       // fewer than 33 bytes
  kTooOld,         // 30 s or more behind the receiver's clock (or 30 min, checked first)
  kTooFarAhead,    // more than 30 min ahead of the receiver's clock
  kBadDigest,      // another key, or damage to Type, Time or Length
  kBadLength,      // negative Length on a kind that has variable text
  kTruncatedBody,  // the datagram ends before the body it declares
};

struct DecodeResult {
  DecodeError error = DecodeError::kNone;
  Packet packet;  // filled only when ok()
  bool ok() const { return error == DecodeError::kNone; }
};

// The refusal text when the crypto library will not compute MD5 (a FIPS-only build, say):
// then nothing can be signed, and every received packet is refused as kBadDigest.
inline constexpr std::string_view kNoDigestError = "无法计算数据包签名";

// The 16-byte digest of a header; nullopt when MD5 is unavailable. `key` is the packet key
// (24 printable ASCII characters, validated by the settings); it is mixed in and never leaves
// this process.
std::optional<std::array<uint8_t, kSignSize>> PacketDigest(uint8_t type, int64_t time,
                                                           int64_t length, std::string_view key);

// Builds datagrams stamped with the clock's current time. Holds the key; never logs it.
// Immutable after construction, so one instance may be shared by threads.
class Encoder {
 public:
  explicit Encoder(std::string key, UnixClock clock = platform::UnixNow);

  // The 33-byte header for a message of `kind` whose variable text has `length` bytes; the
  // caller appends the body. Fails with kTooLongError when length >= 1440 (nothing to send).
  base::Result<Bytes> Encode(uint8_t kind, int64_t length) const;

  // Whole datagrams, header and body.
  base::Result<Bytes> JoinGroup() const;
  base::Result<Bytes> LeaveGroup() const;
  // Title is the variable text. An extension longer than 32 bytes is cut at the last whole
  // UTF-8 character that fits (the field has no room for more).
  base::Result<Bytes> NewShare(const common::Share& share) const;
  base::Result<Bytes> DelShare(int64_t shareId) const;
  base::Result<Bytes> EditHostName(std::string_view nick) const;

 private:
  std::string key_;
  UnixClock clock_;
};

// Checks and takes apart received datagrams. Immutable after construction; thread-safe.
class Decoder {
 public:
  explicit Decoder(std::string key, UnixClock clock = platform::UnixNow);

  // Decodes against the clock's current time.
  DecodeResult Decode(std::span<const uint8_t> datagram) const;
  // A pure function of its arguments: never reads outside `datagram`, never throws.
  DecodeResult Decode(std::span<const uint8_t> datagram, int64_t now) const;

 private:
  std::string key_;
  UnixClock clock_;
};

}  // namespace lanNet
