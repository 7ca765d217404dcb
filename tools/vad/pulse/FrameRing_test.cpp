/*
 * Checks the ring by feeding it frames that carry their own number, so a lost, repeated or swapped
 * frame shows up as a wrong value. The cases cover order across the wrap, what an overflow
 * discards, and capture times worked out from an anchor. Each builds its own ring, so none depends
 * on another's state.
 */
#include "tools/vad/pulse/FrameRing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Frames whose left sample is their number and whose right is its negative.
std::vector<float> Numbered(uint64_t first, uint64_t count) {
  std::vector<float> frames;
  for (uint64_t i = 0; i < count; ++i) {
    frames.push_back(static_cast<float>(first + i));
    frames.push_back(-static_cast<float>(first + i));
  }
  return frames;
}

TEST(FrameRing, KeepsOrderAcrossTheWrapAndRefusesShortReads) {
  // Five does not divide eight, so the rounds start at different slots; the second starts at slot
  // 5 and is split 3 and 2.
  FrameRing ring(8, 48000);
  std::vector<float> out(2 * 5);
  int64_t capture = 0;
  uint64_t next = 0, expected = 0;
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(ring.Write(Numbered(next, 5).data(), 5, -1), 0u);
    next += 5;
    ASSERT_TRUE(ring.Read(out.data(), 5, capture));
    for (uint64_t i = 0; i < 5; ++i, ++expected) {
      EXPECT_EQ(out[2 * i], static_cast<float>(expected));
      EXPECT_EQ(out[2 * i + 1], -static_cast<float>(expected));
    }
  }
  EXPECT_EQ(capture, -1) << "no capture time was ever given";
  ASSERT_EQ(ring.Write(Numbered(next, 3).data(), 3, -1), 0u);
  EXPECT_FALSE(ring.Read(out.data(), 5, capture));
  EXPECT_EQ(ring.Available(), 3u) << "a refused read takes nothing";
}

TEST(FrameRing, OverflowDropsTheOldestFrames) {
  struct Case {
    const char* what;
    uint64_t waiting, written, dropped, firstLeft;
  };
  // In the last case frames 0 to 13 are offered in all and the newest eight, 6 to 13, remain, so 3
  // waiting and 3 new ones are lost.
  const Case cases[] = {
      {"fits exactly", 4, 4, 0, 0},
      {"two frames too many", 4, 6, 2, 2},
      {"one write larger than the ring", 3, 11, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameRing ring(8, 48000);
    ASSERT_EQ(ring.Write(Numbered(0, c.waiting).data(), c.waiting, -1), 0u);
    EXPECT_EQ(ring.Write(Numbered(c.waiting, c.written).data(), c.written, -1), c.dropped);
    EXPECT_EQ(ring.Available(), c.waiting + c.written - c.dropped);
    std::vector<float> out(2);
    int64_t capture = 0;
    ASSERT_TRUE(ring.Read(out.data(), 1, capture));
    EXPECT_EQ(out[0], static_cast<float>(c.firstLeft));
  }
}

TEST(FrameRing, DerivesCaptureTimesFromTheLastAnchorAndWritesHolesAsSilence) {
  FrameRing ring(1000, 1000);  // one frame per millisecond
  ring.Write(Numbered(0, 100).data(), 100, 5'000'000'000);
  ring.Write(nullptr, 100, -1);                               // a hole
  // This moves the anchor to frame 200, and frames already waiting are timed from it as well:
  // frame 0 becomes 5.210 s less 200 ms.
  ring.Write(Numbered(200, 100).data(), 100, 5'210'000'000);  // the server's clock moved on 10 ms
  std::vector<float> out(2 * 100);
  int64_t capture = 0;
  ASSERT_TRUE(ring.Read(out.data(), 50, capture));
  EXPECT_EQ(capture, 5'000'000'000 + 10'000'000) << "frame 0 seen from the newest anchor";
  ASSERT_TRUE(ring.Read(out.data(), 100, capture));
  // Frame 50 lies 150 frames before the anchor, hence 5.210 s less 150 ms.
  EXPECT_EQ(capture, 5'060'000'000);
  // This read covers frames 50 to 149, so index 49 is the last frame before the hole.
  EXPECT_EQ(out[2 * 49], 99.0f);
  EXPECT_EQ(out[2 * 50], 0.0f) << "the hole reads as silence";
  EXPECT_EQ(out[2 * 99 + 1], 0.0f);
  ring.Clear();
  ring.Write(Numbered(0, 10).data(), 10, -1);
  ASSERT_TRUE(ring.Read(out.data(), 10, capture));
  EXPECT_EQ(capture, -1) << "Clear forgets the anchor";
}

}  // namespace
