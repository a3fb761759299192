// The bounded queue between the producers of a stream reply and its connection.
#include "http/stream_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Push = http::StreamChannel::PushResult;

// Capacity 2: the third push overflows and drops the reader for good. After that, pushes report
// kClosed and Take yields nullopt, so a producer never waits on a slow connection.
TEST(StreamChannel, SlowReaderIsDroppedInsteadOfBlockingTheProducer) {
  http::StreamChannel channel(2);
  EXPECT_EQ(channel.Push("a"), Push::kQueued);
  EXPECT_EQ(channel.Push("b"), Push::kQueued);
  EXPECT_EQ(channel.Push("c"), Push::kOverflow);
  EXPECT_EQ(channel.Push("d"), Push::kClosed);
  EXPECT_EQ(channel.Take(), std::nullopt);
  EXPECT_TRUE(channel.dropped());

  // Take hands back every queued piece joined into one string ("a" and "b" give "ab"), which frees
  // both slots at once.
  http::StreamChannel drained(2);
  drained.Push("a");
  drained.Push("b");
  EXPECT_EQ(drained.Take(), "ab");
  EXPECT_EQ(drained.Push("c"), Push::kQueued) << "taking pieces makes room again";
  EXPECT_EQ(drained.Take(), "c");
  EXPECT_EQ(drained.Take(), "") << "nothing queued: empty, not closed";
  drained.Close();
  EXPECT_EQ(drained.Take(), std::nullopt);
  EXPECT_FALSE(drained.dropped()) << "closed by its producer, not dropped";
}

// Wake runs once per Push or Close while it is set, and an empty function clears it. Here two
// pushes give 2 wakes, and the second channel's first Close brings the total to 3.
TEST(StreamChannel, WakeRunsOnEveryPushAndCloseUntilCleared) {
  http::StreamChannel channel(8);
  int wakes = 0;
  channel.Push("before");  // nobody to wake yet
  channel.SetWake([&wakes] { ++wakes; });
  channel.Push("a");
  channel.Push("b");
  EXPECT_EQ(wakes, 2);
  channel.SetWake({});
  channel.Push("c");
  channel.Close();
  EXPECT_EQ(wakes, 2);

  http::StreamChannel closing(8);
  closing.SetWake([&wakes] { ++wakes; });
  closing.Close();
  closing.Close();
  EXPECT_EQ(wakes, 3) << "one wake for the close, none for a repeat";
}

// FromSource calls the source only when Take asks, skipping empty pieces. The nullopt at index 3
// ends the reply, so "never" at index 4 is not pulled, and 4 calls are made in all.
TEST(StreamChannel, SourceIsPulledPieceByPieceAndEndsTheReply) {
  int calls = 0;
  std::vector<std::optional<std::string>> pieces = {"a", "", "b", std::nullopt, "never"};
  auto channel = http::StreamChannel::FromSource([&]() { return pieces.at(calls++); });
  EXPECT_EQ(calls, 0) << "nothing is made before the connection asks";
  EXPECT_EQ(channel->Take(), "a");
  EXPECT_EQ(channel->Take(), "b") << "an empty piece is skipped, not taken for a quiet stream";
  EXPECT_EQ(channel->Take(), std::nullopt);
  EXPECT_EQ(channel->Take(), std::nullopt) << "the end is final";
  EXPECT_EQ(calls, 4);
  EXPECT_FALSE(channel->dropped());
}

}  // namespace
