/*
 * Builds and checks the multicast datagrams laid out in packet.h. Encoder::Encode stamps the
 * header (kind, clock time, MD5 digest, length), and each message method appends its body.
 * Decoder::Decode checks, in order, the size, the freshness window, the digest, and then the body
 * bounds of the kind, before it fills a Packet. Both sides call PacketDigest, so a header made
 * with one key verifies only against that same key. Encoder and Decoder hold nothing but a key and
 * a clock.
 */
#include "lanNet/packet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/util.h"

namespace lanNet {

namespace {

// Header fields sit at 1, 9 and 25. The kind-3 body runs ShareId at 33, Ext at 41, Size at 73 (41
// + 32) and ExpireTime at 81, with the title at 89. A kind-4 datagram needs the header plus an
// 8-byte ShareId: 41 bytes.
constexpr size_t kTimeOffset = 1;
constexpr size_t kSignOffset = 9;
constexpr size_t kLengthOffset = 25;
constexpr size_t kShareIdOffset = 33;
constexpr size_t kExtOffset = 41;
constexpr size_t kSizeOffset = 73;
constexpr size_t kExpireOffset = 81;
constexpr size_t kDelShareSize = kShareIdOffset + 8;

// The caller must guarantee 8 bytes from `offset`. Decode checks the datagram size before each
// read.
int64_t ReadInt64(std::span<const uint8_t> bytes, size_t offset) {
  return common::BytesToInt64(bytes.subspan(offset).first<8>());
}

void AppendInt64(Bytes& out, int64_t value) {
  auto field = common::Int64ToBytes(value);
  out.insert(out.end(), field.begin(), field.end());
}

void AppendText(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Longest prefix of `text` of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[limit] exists here because the size exceeds the limit. Example with limit 32: a 3-byte
  // character at bytes 31..33 makes text[32] a continuation byte, so end steps back to 31 and the
  // 31-byte prefix is kept.
  size_t end = limit;
  // Step back over continuation bytes (10xxxxxx) so the cut lands on a character start.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::optional<std::array<uint8_t, kSignSize>> PacketDigest(uint8_t type, int64_t time,
                                                           int64_t length, std::string_view key) {
  // The digest input is Type | Time | Length | key, which is 17 bytes plus the key.
  Bytes input;
  input.reserve(1 + 8 + 8 + key.size());
  input.push_back(type);
  AppendInt64(input, time);
  AppendInt64(input, length);
  AppendText(input, key);

  std::array<uint8_t, kSignSize> digest{};
  unsigned int size = 0;
  const bool made =
      EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_md5(), nullptr) == 1 &&
      size == kSignSize;
  OPENSSL_cleanse(input.data(), input.size());  // the buffer held the key
  if (!made) return std::nullopt;
  return digest;
}

Encoder::Encoder(std::string key, UnixClock clock)
    : key_(std::move(key)), clock_(std::move(clock)) {}

base::Result<Bytes> Encoder::Encode(uint8_t kind, int64_t length) const {
  // The check runs before the clock is read. Length 1439 is accepted and 1440 is refused, and
  // nothing is built.
  if (length >= kTextLimit) return base::Error(std::string(kTooLongError));
  const int64_t time = clock_();
  Bytes header;
  header.reserve(kHeaderSize);
  header.push_back(kind);
  AppendInt64(header, time);
  const auto sign = PacketDigest(kind, time, length, key_);
  if (!sign) return base::Error(std::string(kNoDigestError));
  header.insert(header.end(), sign->begin(), sign->end());
  AppendInt64(header, length);
  return header;
}

base::Result<Bytes> Encoder::JoinGroup() const {
  return Encode(kJoinGroup, 0);
}

base::Result<Bytes> Encoder::LeaveGroup() const {
  return Encode(kLeaveGroup, 0);
}

base::Result<Bytes> Encoder::NewShare(const common::Share& share) const {
  // Length is the title's byte count. The title follows the fixed fields and so starts at offset
  // 89.
  auto packet = Encode(kNewShare, static_cast<int64_t>(share.Title.size()));
  if (!packet.ok()) return packet;
  Bytes out = std::move(packet).value();
  AppendInt64(out, share.ShareId);
  std::string_view ext = Utf8Prefix(share.Ext, kExtSize);
  AppendText(out, ext);
  // Zero padding keeps Ext at exactly 32 bytes, whatever the cut left.
  out.insert(out.end(), kExtSize - ext.size(), 0);
  AppendInt64(out, share.Size);
  AppendInt64(out, share.ExpireTime);
  AppendText(out, share.Title);
  return out;
}

base::Result<Bytes> Encoder::DelShare(int64_t shareId) const {
  // Length 8 is signed into the header. Decode recomputes the digest with the wire Length, then
  // reads kind 4 by size alone.
  auto packet = Encode(kDelShare, 8);
  if (!packet.ok()) return packet;
  Bytes out = std::move(packet).value();
  AppendInt64(out, shareId);
  return out;
}

base::Result<Bytes> Encoder::EditHostName(std::string_view nick) const {
  auto packet = Encode(kEditHostName, static_cast<int64_t>(nick.size()));
  if (!packet.ok()) return packet;
  Bytes out = std::move(packet).value();
  AppendText(out, nick);
  return out;
}

Decoder::Decoder(std::string key, UnixClock clock)
    : key_(std::move(key)), clock_(std::move(clock)) {}

DecodeResult Decoder::Decode(std::span<const uint8_t> datagram) const {
  return Decode(datagram, clock_());
}

DecodeResult Decoder::Decode(std::span<const uint8_t> datagram, int64_t now) const {
  using enum DecodeError;
  if (datagram.size() < kHeaderSize) return {kTooShort, {}};

  Packet packet;
  packet.Type = datagram[0];
  packet.Time = ReadInt64(datagram, kTimeOffset);

  // Freshness. The 30-minute bounds come first; the 30-second age rule then narrows the past
  // side. Both bounds are computed without overflow for any wire value and any clock.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Each bound saturates at the int64 limits instead of overflowing. Example with now = 1000:
  // earliest is -800 and latest is 2800. Time 2801 is too far ahead, Time 970 is too old (age 30),
  // and Time 971 passes.
  const int64_t earliest = now < kMin + kMaxAheadSeconds ? kMin : now - kMaxAheadSeconds;
  const int64_t latest = now > kMax - kMaxAheadSeconds ? kMax : now + kMaxAheadSeconds;
  if (packet.Time < earliest) return {kTooOld, {}};
  if (packet.Time > latest) return {kTooFarAhead, {}};
  // Here |now - Time| <= 1800, so the subtraction cannot overflow.
  if (now - packet.Time >= kMaxAgeSeconds) return {kTooOld, {}};

  packet.Length = ReadInt64(datagram, kLengthOffset);
  std::copy_n(datagram.begin() + kSignOffset, kSignSize, packet.Sign.begin());
  // The digest is checked before any body field is read.
  const auto expected = PacketDigest(packet.Type, packet.Time, packet.Length, key_);
  if (!expected || CRYPTO_memcmp(expected->data(), packet.Sign.data(), kSignSize) != 0)
    return {kBadDigest, {}};

  // Where the variable text of kinds 3 and 5 starts; its end must lie inside the datagram.
  auto textFits = [&](size_t start) {
    // The first test keeps the subtraction from wrapping. Length is already known to be
    // non-negative, so the unsigned cast keeps its value. Example: a 100-byte kind-3 datagram
    // allows Length up to 11.
    return datagram.size() >= start &&
           static_cast<uint64_t>(packet.Length) <= datagram.size() - start;
  };
  auto text = [&](size_t start) {
    auto bytes = datagram.subspan(start, static_cast<size_t>(packet.Length));
    return std::string(bytes.begin(), bytes.end());
  };

  common::Share& share = packet.Share;
  switch (packet.Type) {
    case kNewShare: {
      if (packet.Length < 0) return {kBadLength, {}};
      if (!textFits(kNewShareTextOffset)) return {kTruncatedBody, {}};
      share.ShareId = ReadInt64(datagram, kShareIdOffset);
      auto ext = datagram.subspan(kExtOffset, kExtSize);
      // Ext ends at the first zero byte, or after all 32 bytes when none is zero.
      auto extEnd = std::find(ext.begin(), ext.end(), uint8_t{0});
      share.Ext.assign(ext.begin(), extEnd);
      share.Size = ReadInt64(datagram, kSizeOffset);
      share.ExpireTime = ReadInt64(datagram, kExpireOffset);
      share.Title = text(kNewShareTextOffset);
      break;
    }
    case kDelShare:
      // This is the only size check kind 4 gets, because its Length is not used.
      if (datagram.size() < kDelShareSize) return {kTruncatedBody, {}};
      share.ShareId = ReadInt64(datagram, kShareIdOffset);
      break;
    case kEditHostName:
      if (packet.Length < 0) return {kBadLength, {}};
      if (!textFits(kHeaderSize)) return {kTruncatedBody, {}};
      share.Title = text(kHeaderSize);
      break;
    default:  // kinds 1 and 2 carry no body; unknown kinds are left to the receiver to ignore
      break;
  }
  return {kNone, std::move(packet)};
}

}  // namespace lanNet
