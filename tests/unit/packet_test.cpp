/*
 * Pins the LAN datagram format and the behaviour of its Encoder and Decoder. Each datagram is a
 * 33-byte header (Type 1 byte, Time 8, Sign 16, Length 8, integers little-endian) followed by a
 * body that depends on Type. The Encoder stamps Time from its injected clock and signs with an MD5
 * digest over Type, Time, Length and the shared key. The Decoder rejects short, stale or badly
 * signed datagrams and only then reads the body. Hand-made byte images fix the layout; the other
 * cases probe each limit and rejection reason.
 */
#include "lanNet/packet.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using lanNet::Bytes;
using lanNet::DecodeError;

// The two keys are the same length but differ, so a datagram signed with kOtherKey must fail the
// digest. kNow is seconds since the Unix epoch and is the Time in every hand-made header.
constexpr char kKey[] = "TestPacketKey-0123456789";  // 24 characters, like the real setting
constexpr char kOtherKey[] = "OtherPacketKey-012345678";
constexpr int64_t kNow = 1'700'000'000;

// A clock the test moves by hand.
struct FakeClock {
  // Starts at kNow, so sender and receiver agree until a test moves one of them.
  int64_t now = kNow;
  lanNet::UnixClock clock() {
    // The lambda captures this and reads `now` on each call, so later changes are seen. The clock
    // must outlive its holder, which the fixture ensures by declaring the clocks before the
    // encoder and decoder.
    return [this] { return now; };
  }
};

// Takes two hex digits per byte. A trailing odd digit is dropped because the loop needs i + 1 <
// size, so "abc" gives one byte.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Text(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Turns a failed encode into a test failure but still returns value(), which is empty for a
// refused encode; later comparisons then fail on it.
Bytes Must(const base::Result<Bytes>& result) {
  EXPECT_TRUE(result.ok()) << result.error().text();
  return result.value();
}

// Sender and receiver share a key but keep separate clocks, so freshness can be tested by moving
// either one.
class PacketTest : public ::testing::Test {
 protected:
  FakeClock senderClock;
  FakeClock receiverClock;
  lanNet::Encoder encoder{kKey, senderClock.clock()};
  lanNet::Decoder decoder{kKey, receiverClock.clock()};
};

// The bytes below were laid out by hand from the wire format and the digests computed outside
// this code base (MD5 over Type, Time, Length, key), so any change of layout, byte order or
// digest input fails here.
TEST_F(PacketTest, LeaveGroupMatchesHandMadeBytes) {
  // 1 + 8 + 16 + 8 = 33 bytes. LeaveGroup has no body, so Length is 0.
  const Bytes expected = Concat({
      Hex("02"),                                // Type
      Hex("00f1536500000000"),                  // Time 1,700,000,000
      Hex("3a1687166f55eb30d65fb982a1100777"),  // Sign
      Hex("0000000000000000"),                  // Length 0
  });
  ASSERT_EQ(expected.size(), lanNet::kHeaderSize);
  // Both directions are pinned: the encoder must produce exactly these bytes, and the decoder must
  // accept them at the same clock reading.
  EXPECT_EQ(Must(encoder.LeaveGroup()), expected);

  auto decoded = decoder.Decode(expected);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.packet.Type, lanNet::kLeaveGroup);
  EXPECT_EQ(decoded.packet.Time, kNow);
  EXPECT_EQ(decoded.packet.Length, 0);
}

TEST_F(PacketTest, NewShareMatchesHandMadeBytes) {
  common::Share share;
  // On the wire this is 01 00 00 00 00 01 00 00. A copy that stopped at the first zero byte would
  // lose the upper 1.
  share.ShareId = 0x0000'0100'0000'0001;  // zero bytes inside must survive
  share.Ext = ".txt";
  share.Size = 1234;  // 0x04d2
  share.ExpireTime = 0;
  share.Title = "hello";
  // Body is ShareId 8, Ext 32 zero-padded, Size 8, ExpireTime 8, then the Title with no
  // terminator. Length in the header is 5, the Title's byte count, not the body size.
  const Bytes expected = Concat({
      Hex("03"), Hex("00f1536500000000"), Hex("06a1f787702289e954d86b7368936cb0"),
      Hex("0500000000000000"),
      Hex("0100000000010000"),     // ShareId
      Text(".txt"), Bytes(28, 0),  // Ext, zero padded to 32
      Hex("d204000000000000"),     // Size
      Hex("0000000000000000"),     // ExpireTime
      Text("hello"),               // Title
  });
  // 33 + 8 + 32 + 8 + 8 = 89 is the text offset; 5 title bytes make 94.
  ASSERT_EQ(expected.size(), lanNet::kNewShareTextOffset + 5);
  EXPECT_EQ(Must(encoder.NewShare(share)), expected);

  auto decoded = decoder.Decode(expected);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.packet.Share.ShareId, share.ShareId);
  EXPECT_EQ(decoded.packet.Share.Title, "hello");
}

// Type 2 at kNow with Length 0 must give the same Sign bytes as the LeaveGroup image, which ties
// PacketDigest to the header it signs.
TEST_F(PacketTest, PacketDigestIsMd5OverTypeTimeLengthAndKey) {
  const auto digest = lanNet::PacketDigest(2, kNow, 0, kKey);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(Bytes(digest->begin(), digest->end()), Hex("3a1687166f55eb30d65fb982a1100777"));
}

TEST_F(PacketTest, EveryKindRoundTrips) {
  common::Share share;
  share.ShareId = -0x0102'0304'0506'0708;
  share.Ext = ".tar.gz";
  share.Size = std::numeric_limits<int64_t>::max();
  share.ExpireTime = 1'800'000'000;
  share.Title = "报告 final.tar.gz";

  struct Case {
    const char* name;
    base::Result<Bytes> datagram;
    uint8_t type;
    common::Share expected;
  };
  // Ip and LocalPath must come back empty for every kind, since no kind carries them.
  common::Share newShare = share;  // what kind 3 carries: no Ip, LocalPath or times
  common::Share delShare;
  delShare.ShareId = 0x0000'0100'0000'0001;
  common::Share nick;
  nick.Title = "小王的电脑";
  // Join and leave have no body, so their expected record is all defaults. Del share carries only
  // the id, and edit host name only the title.
  const std::array cases = {
      Case{"join", encoder.JoinGroup(), lanNet::kJoinGroup, {}},
      Case{"leave", encoder.LeaveGroup(), lanNet::kLeaveGroup, {}},
      Case{"new share", encoder.NewShare(share), lanNet::kNewShare, newShare},
      Case{"del share", encoder.DelShare(delShare.ShareId), lanNet::kDelShare, delShare},
      Case{"edit host name", encoder.EditHostName(nick.Title), lanNet::kEditHostName, nick},
  };
  // SCOPED_TRACE labels failures with the case name. An ASSERT inside the loop ends the whole test
  // at the first bad case.
  for (const auto& [name, datagram, type, expected] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(datagram.ok());
    auto decoded = decoder.Decode(datagram.value());
    ASSERT_TRUE(decoded.ok()) << static_cast<int>(decoded.error);
    EXPECT_EQ(decoded.packet.Type, type);
    EXPECT_EQ(decoded.packet.Time, kNow);
    const common::Share& got = decoded.packet.Share;
    EXPECT_EQ(got.ShareId, expected.ShareId);
    EXPECT_EQ(got.Title, expected.Title);
    EXPECT_EQ(got.Ext, expected.Ext);
    EXPECT_EQ(got.Size, expected.Size);
    EXPECT_EQ(got.ExpireTime, expected.ExpireTime);
    EXPECT_EQ(got.Ip, "");
    EXPECT_EQ(got.LocalPath, "");
  }
}

// Length counts only trailing text. DelShare reports the 8 bytes of its id, NewShare the 3 title
// bytes but not its 56 fixed body bytes, and JoinGroup 0.
TEST_F(PacketTest, HeaderLengthFieldMatchesBodyText) {
  common::Share share;
  share.Title = "abc";
  const std::array cases = {
      std::pair{Must(encoder.JoinGroup()), int64_t{0}},
      std::pair{Must(encoder.DelShare(7)), int64_t{8}},
      std::pair{Must(encoder.NewShare(share)), int64_t{3}},
      std::pair{Must(encoder.EditHostName("nick")), int64_t{4}},
  };
  for (const auto& [datagram, length] : cases) {
    auto decoded = decoder.Decode(datagram);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.packet.Length, length);
  }
}

// The sender stamps kNow and the receiver time is passed straight to Decode. A datagram is too old
// once the receiver is 30 s or more ahead. It is too far ahead only when the sender leads by more
// than 1800 s, so 1800 s itself passes.
TEST_F(PacketTest, FreshnessWindowEdges) {
  const Bytes join = Must(encoder.JoinGroup());  // stamped kNow
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // receiver clock -> expected outcome
  const std::array<std::pair<int64_t, DecodeError>, 12> cases = {{
      {kNow, DecodeError::kNone},
      {kNow + 29, DecodeError::kNone},  // 29 s behind the receiver
      {kNow + 30, DecodeError::kTooOld},
      {kNow + 31, DecodeError::kTooOld},
      {kNow + 1800, DecodeError::kTooOld},
      {kNow + 1801, DecodeError::kTooOld},  // beyond the 30-minute bound as well
      {kNow - 600, DecodeError::kNone},     // 10 minutes ahead
      {kNow - 1799, DecodeError::kNone},
      {kNow - 1800, DecodeError::kNone},  // exactly 30 minutes ahead
      {kNow - 1801, DecodeError::kTooFarAhead},
      {kMin, DecodeError::kTooFarAhead},  // no overflow at the extremes of the clock
      {kMax, DecodeError::kTooOld},
  }};
  for (const auto& [receiverNow, error] : cases) {
    EXPECT_EQ(decoder.Decode(join, receiverNow).error, error) << "receiver at " << receiverNow;
  }
}

// A sender stamping the int64_t minimum or maximum is refused by a receiver at kNow. The same
// datagram is accepted by a receiver at that same time, so the check works on the difference, not
// on either time alone.
TEST_F(PacketTest, ExtremeSenderTimesAreRejectedWithoutOverflow) {
  for (int64_t time : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    senderClock.now = time;
    const Bytes join = Must(encoder.JoinGroup());
    EXPECT_FALSE(decoder.Decode(join, kNow).ok()) << time;
    EXPECT_TRUE(decoder.Decode(join, time).ok()) << time;  // a receiver at the same instant
  }
}

// Decode without a time reads the receiver's injected clock. The 29 s and 30 s readings fall on
// either side of the too-old edge.
TEST_F(PacketTest, DecodeUsesTheInjectedClock) {
  const Bytes join = Must(encoder.JoinGroup());
  receiverClock.now = kNow + 29;
  EXPECT_TRUE(decoder.Decode(join).ok());
  receiverClock.now = kNow + 30;
  EXPECT_EQ(decoder.Decode(join).error, DecodeError::kTooOld);
}

// Anything under the 33-byte header is kTooShort, while exactly 33 bytes of a join is a whole
// datagram.
TEST_F(PacketTest, ShortDatagramsAreRejected) {
  const Bytes join = Must(encoder.JoinGroup());
  for (size_t size : {size_t{0}, size_t{1}, size_t{32}}) {
    EXPECT_EQ(decoder.Decode(std::span(join).first(size)).error, DecodeError::kTooShort) << size;
  }
  EXPECT_TRUE(decoder.Decode(std::span(join).first(33)).ok());
}

TEST_F(PacketTest, WrongKeyIsRejected) {
  lanNet::Encoder stranger{kOtherKey, senderClock.clock()};
  for (const Bytes& datagram :
       {Must(stranger.JoinGroup()), Must(stranger.DelShare(5)), Must(stranger.EditHostName("x"))}) {
    EXPECT_EQ(decoder.Decode(datagram).error, DecodeError::kBadDigest);
  }
}

TEST_F(PacketTest, EveryDigestCoveredByteIsProtected) {
  const Bytes original = Must(encoder.EditHostName("nick"));
  // Type, the low Time byte (a high byte would fail freshness first), Sign, Length.
  std::vector<size_t> covered = {0, 1};
  // Indices 9 to 32 are the 16 Sign bytes and the 8 Length bytes. Byte 0 is Type and byte 1 the
  // lowest Time byte.
  for (size_t i = 9; i < 33; ++i) covered.push_back(i);
  for (size_t index : covered) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      Bytes damaged = original;
      damaged[index] ^= mask;
      auto result = decoder.Decode(damaged);
      EXPECT_FALSE(result.ok()) << "byte " << index << " mask " << int(mask);
      // For the lowest Time byte only the rejection is asserted, not which check reports it.
      if (index != 1) {
        EXPECT_EQ(result.error, DecodeError::kBadDigest) << index;
      }
    }
  }
}

TEST_F(PacketTest, BodyIsNotCoveredByTheDigest) {
  Bytes datagram = Must(encoder.DelShare(0x10));
  // kHeaderSize is the first body byte, the low byte of the little-endian ShareId. Changing it
  // from 0x10 to 0x20, or changing the last text byte, still decodes with no digest error.
  datagram[lanNet::kHeaderSize] = 0x20;
  auto decoded = decoder.Decode(datagram);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.packet.Share.ShareId, 0x20);

  datagram = Must(encoder.EditHostName("abc"));
  datagram.back() = 'x';
  decoded = decoder.Decode(datagram);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.packet.Share.Title, "abx");
}

// Each cut ends inside the declared body. A new share needs 89 + Length bytes, a nick 33 + Length,
// and del share its fixed 41.
TEST_F(PacketTest, BodiesThatEndEarlyAreRejected) {
  common::Share share;
  share.Title = "title";
  const Bytes newShare = Must(encoder.NewShare(share));   // 89 + 5 bytes
  const Bytes nick = Must(encoder.EditHostName("nick"));  // 33 + 4 bytes
  const Bytes del = Must(encoder.DelShare(1));            // 41 bytes
  struct Case {
    const char* name;
    const Bytes& datagram;
    size_t keep;
    DecodeError error;
  };
  const std::array cases = {
      Case{"new share one byte short", newShare, newShare.size() - 1, DecodeError::kTruncatedBody},
      Case{"new share without title", newShare, 89, DecodeError::kTruncatedBody},
      Case{"new share header only", newShare, 33, DecodeError::kTruncatedBody},
      Case{"new share whole", newShare, newShare.size(), DecodeError::kNone},
      Case{"nick one byte short", nick, nick.size() - 1, DecodeError::kTruncatedBody},
      Case{"nick header only", nick, 33, DecodeError::kTruncatedBody},
      Case{"nick whole", nick, nick.size(), DecodeError::kNone},
      Case{"del share one byte short", del, 40, DecodeError::kTruncatedBody},
      Case{"del share header only", del, 33, DecodeError::kTruncatedBody},
      Case{"del share whole", del, 41, DecodeError::kNone},
  };
  for (const auto& [name, datagram, keep, error] : cases) {
    // An exact-size copy, so reading past the end would be caught by the sanitizer builds.
    const Bytes cut(datagram.begin(), datagram.begin() + keep);
    EXPECT_EQ(decoder.Decode(cut).error, error) << name;
  }
}

// Text is read for Length bytes, not to the datagram's end, so anything after it is left unread.
TEST_F(PacketTest, BytesAfterTheTextAreIgnored) {
  common::Share share;
  share.Title = "a.bin";
  Bytes datagram = Concat({Must(encoder.NewShare(share)), Text("trailing")});
  auto decoded = decoder.Decode(datagram);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.packet.Share.Title, "a.bin");

  datagram = Concat({Must(encoder.EditHostName("nick")), Text("more")});
  decoded = decoder.Decode(datagram);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.packet.Share.Title, "nick");
}

TEST_F(PacketTest, NegativeOrHugeLengthIsRejectedNotRead) {
  struct Case {
    uint8_t kind;
    int64_t length;
    size_t bodySize;
    DecodeError error;
  };
  const std::array cases = {
      Case{lanNet::kNewShare, -1, 100, DecodeError::kBadLength},
      Case{lanNet::kNewShare, -89, 100, DecodeError::kBadLength},
      Case{lanNet::kEditHostName, -33, 10, DecodeError::kBadLength},
      Case{lanNet::kEditHostName, std::numeric_limits<int64_t>::min(), 10, DecodeError::kBadLength},
      Case{lanNet::kNewShare, 1439, 100, DecodeError::kTruncatedBody},
      Case{lanNet::kEditHostName, 1439, 10, DecodeError::kTruncatedBody},
      Case{lanNet::kJoinGroup, -1, 0, DecodeError::kNone},  // no text to read: Length unused
      Case{lanNet::kDelShare, -1, 8, DecodeError::kNone},
  };
  for (const auto& [kind, length, bodySize, error] : cases) {
    // Encode(kind, length) signs a header with any Length, and bodySize filler bytes follow. For
    // kinds that read text, a negative Length is kBadLength and one larger than the bytes present
    // is kTruncatedBody. Join and del share never read Length.
    Bytes datagram = Concat({Must(encoder.Encode(kind, length)), Bytes(bodySize, 'z')});
    EXPECT_EQ(decoder.Decode(datagram).error, error)
        << "kind " << int(kind) << " length " << length;
  }
}

// Ext travels in a fixed 32-byte field. Shorter values are zero-padded. Longer ones are cut at 32
// bytes and then back to a whole UTF-8 character: 31 + a 3-byte character would need 34, so only
// the 31 ASCII bytes remain, while 30 + a 2-byte character fills exactly 32.
TEST_F(PacketTest, ExtensionField) {
  const std::string ext32(32, 'e');
  const std::string ext3 = ".gz";
  struct Case {
    const char* name;
    std::string sent;
    std::string received;
  };
  const std::array cases = {
      Case{"exactly 32 bytes, no padding", ext32, ext32},
      Case{"3 bytes", ext3, ext3},
      Case{"empty", "", ""},
      Case{"too long is cut", std::string(40, 'x'), std::string(32, 'x')},
      // 31 ASCII bytes then a 3-byte character: the character does not fit and is dropped.
      Case{"cut keeps whole characters", std::string(31, 'x') + "文", std::string(31, 'x')},
      Case{"30 + 2-byte character fits", std::string(30, 'x') + "é", std::string(30, 'x') + "é"},
  };
  for (const auto& [name, sent, received] : cases) {
    common::Share share;
    share.Ext = sent;
    share.Title = "t";
    auto decoded = decoder.Decode(Must(encoder.NewShare(share)));
    ASSERT_TRUE(decoded.ok()) << name;
    EXPECT_EQ(decoded.packet.Share.Ext, received) << name;
    EXPECT_EQ(decoded.packet.Share.Title, "t") << name;
  }
}

TEST_F(PacketTest, ExtensionStopsAtFirstZeroByte) {
  common::Share share;
  share.Ext = ".ab";
  share.Title = "t";
  Bytes datagram = Must(encoder.NewShare(share));
  // Ext starts at 41 (33 header + 8 ShareId). ".ab" fills 41 to 43, so 44 is the first zero and
  // the 'Q' at 46 lies after it.
  datagram[41 + 5] = 'Q';  // after the padding zero: not part of the extension
  auto decoded = decoder.Decode(datagram);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.packet.Share.Ext, ".ab");
}

// Up to 1439 text bytes are encoded; 1440 or more is refused with an empty value(). The same bound
// holds through NewShare and EditHostName, and a 1439-byte host name decodes unchanged.
TEST_F(PacketTest, TextLimit) {
  const std::string text1439(1439, 'n');
  const std::string text1440(1440, 'n');
  EXPECT_TRUE(encoder.Encode(lanNet::kEditHostName, 1439).ok());
  for (int64_t length : {int64_t{1440}, int64_t{1441}, std::numeric_limits<int64_t>::max()}) {
    auto refused = encoder.Encode(lanNet::kNewShare, length);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "数据包内容超过限制");
    EXPECT_TRUE(refused.value().empty());
  }

  common::Share share;
  share.Title = text1439;
  EXPECT_TRUE(encoder.NewShare(share).ok());
  share.Title = text1440;
  EXPECT_EQ(encoder.NewShare(share).error().text(), "数据包内容超过限制");
  EXPECT_TRUE(encoder.NewShare(share).value().empty());

  auto nick = encoder.EditHostName(text1439);
  ASSERT_TRUE(nick.ok());
  EXPECT_EQ(decoder.Decode(nick.value()).packet.Share.Title, text1439);
  EXPECT_EQ(encoder.EditHostName(text1440).error().text(), "数据包内容超过限制");
}

// Type 9 carries a valid digest, so it decodes, but no body is read for it. The record stays
// default and the trailing text is ignored.
TEST_F(PacketTest, UnknownKindWithGoodDigestDecodes) {
  const Bytes datagram = Concat({Must(encoder.Encode(9, 0)), Text("ignored")});
  auto decoded = decoder.Decode(datagram);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.packet.Type, 9);
  EXPECT_EQ(decoded.packet.Share.ShareId, 0);
  EXPECT_EQ(decoded.packet.Share.Title, "");
}

// A join yields a Share with every field at its default, which is what callers get from kinds
// without a body.
TEST_F(PacketTest, JoinDecodesToAnEmptyRecord) {
  auto decoded = decoder.Decode(Must(encoder.JoinGroup()));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.packet.Type, lanNet::kJoinGroup);
  const common::Share& share = decoded.packet.Share;
  EXPECT_EQ(share.ShareId, 0);
  EXPECT_EQ(share.Title, "");
  EXPECT_EQ(share.Ext, "");
  EXPECT_EQ(share.Size, 0);
  EXPECT_EQ(share.ExpireTime, 0);
}

}  // namespace
