#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "mem_native.h"

namespace {

using tarnix::ByteBuffer;
using tarnix::GrowArray;

TEST(ByteBuffer, PushGrowsByDoublingFromEight) {
  ByteBuffer b;
  EXPECT_EQ(b.capacity(), 0u);
  std::vector<std::size_t> seen;
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(b.push(static_cast<std::uint8_t>(i)));
    if (seen.empty() || seen.back() != b.capacity()) seen.push_back(b.capacity());
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{8, 16, 32, 64, 128}));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(b.data()[i], i);
}

TEST(ByteBuffer, ReserveTakesTheLargestOfDoubleNeededAndEight) {
  struct Case {
    std::size_t length_before;  // bytes pushed first (one at a time)
    std::size_t reserve;
    std::size_t capacity_after;
  };
  const Case cases[] = {
      {0, 0, 0},      // nothing needed, nothing allocated
      {0, 1, 8},      // the floor
      {0, 2, 8},      // an empty string's two quotes
      {0, 102, 102},  // a 100-byte plain string as the whole value
      {5, 20, 25},    // more than twice 8
      {5, 3, 8},      // fits
      {8, 1, 16},     // twice the capacity
      {8, 9, 17},     // length plus n
  };
  for (const Case& c : cases) {
    ByteBuffer b;
    for (std::size_t i = 0; i < c.length_before; ++i) ASSERT_FALSE(b.push('x'));
    ASSERT_FALSE(b.reserve(c.reserve));
    EXPECT_EQ(b.capacity(), c.capacity_after) << c.length_before << " + " << c.reserve;
    EXPECT_EQ(b.size(), c.length_before);
  }
}

TEST(ByteBuffer, LargeBuffersGrowGentlyAndLargePiecesGetRoomForWhatFollows) {
  using tarnix::grown_capacity;
  using tarnix::kGentleFrom;
  using tarnix::kRoomAfterPiece;
  EXPECT_EQ(grown_capacity(kGentleFrom - 1), 2 * (kGentleFrom - 1));
  EXPECT_EQ(grown_capacity(kGentleFrom), kGentleFrom + kGentleFrom / 4);
  // [ then a piece of kGentleFrom bytes: its exact room and a little more, so the closing bytes
  // after it fit without growing the buffer to twice the output.
  ByteBuffer b;
  ASSERT_FALSE(b.push('['));
  ASSERT_FALSE(b.reserve(kGentleFrom + 2));
  const std::size_t room = 1 + kGentleFrom + 2 + kRoomAfterPiece;
  EXPECT_EQ(b.capacity(), room);
  b.commit(kGentleFrom + 2);
  ASSERT_FALSE(b.push(']'));
  EXPECT_EQ(b.capacity(), room);
  // Full, it grows by a quarter.
  b.commit(b.free_space());
  ASSERT_FALSE(b.push(','));
  EXPECT_EQ(b.capacity(), room + room / 4);
}

TEST(ByteBuffer, EncodingSequencesGoThroughTheListedCapacities) {
  // [1,"ab"]: '[' grows to 8; the digit, the comma, the string's reserve(4) and ']' all fit.
  ByteBuffer b;
  ASSERT_FALSE(b.push('['));
  EXPECT_EQ(b.capacity(), 8u);
  ASSERT_FALSE(b.append("1", 1));
  ASSERT_FALSE(b.push(','));
  ASSERT_FALSE(b.reserve(4));
  for (char ch : std::string("\"ab\"")) b.put_unchecked(static_cast<std::uint8_t>(ch));
  ASSERT_FALSE(b.push(']'));
  EXPECT_EQ(b.capacity(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "[1,\"ab\"]");

  // A full buffer of 8 grows to 16 on the next push.
  ByteBuffer full;
  ASSERT_FALSE(full.append("12345678", 8));
  EXPECT_EQ(full.capacity(), 8u);
  ASSERT_FALSE(full.push('9'));
  EXPECT_EQ(full.capacity(), 16u);
}

TEST(ByteBuffer, ExactStartThenFloor) {
  // A string scratch buffer starts with exactly the bytes before the first backslash; a full
  // buffer of capacity 1 to 3 then grows to the floor of 8, not merely twice.
  for (std::size_t start = 1; start <= 12; ++start) {
    ByteBuffer b;
    std::string s(start, 'k');
    ASSERT_FALSE(b.assign_exact(s.data(), s.size()));
    EXPECT_EQ(b.capacity(), start);
    ASSERT_FALSE(b.push('\n'));
    EXPECT_EQ(b.capacity(), std::max<std::size_t>(2 * start, 8));
  }
  ByteBuffer empty;
  ASSERT_FALSE(empty.assign_exact("", 0));
  EXPECT_EQ(empty.capacity(), 0u);
}

TEST(ByteBuffer, FailuresReportTheRequestAndKeepTheBytes) {
  const long blocks = tarnix::testing::live_blocks();
  {
    ByteBuffer b;
    ASSERT_FALSE(b.append("abc", 3));
    tarnix::testing::fail_allocation_after(0);
    tarnix::AllocFault f = b.reserve(100);
    tarnix::testing::fail_allocation_after(-1);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f.is_overflow());
    EXPECT_EQ(f.size(), 103u);
    EXPECT_EQ(b.capacity(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "abc");
    tarnix::AllocFault huge = b.reserve(SIZE_MAX - 1);
    EXPECT_TRUE(huge.is_overflow());
    tarnix::AllocFault too_big = b.reserve(tarnix::kMaxRequest);
    EXPECT_TRUE(too_big.is_overflow());
  }
  EXPECT_EQ(tarnix::testing::live_blocks(), blocks);
}

// A buffer started in the caller's block allocates nothing while that block has room, moves
// its bytes into its first allocation, keeps them when that allocation fails, and never frees
// the caller's block.
TEST(ByteBuffer, StartsInTheCallersBlock) {
  const long blocks = tarnix::testing::live_blocks();
  std::uint8_t block[16];
  {
    ByteBuffer b;
    b.start_in(block, sizeof block);
    ASSERT_FALSE(b.append("0123456789abcdef", 16));
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(tarnix::testing::live_blocks(), blocks);
    tarnix::testing::fail_allocation_after(0);
    ASSERT_TRUE(b.push('!'));
    tarnix::testing::fail_allocation_after(-1);
    EXPECT_EQ(b.data(), block);
    ASSERT_FALSE(b.push('!'));
    EXPECT_EQ(b.capacity(), 32u);
    EXPECT_NE(b.data(), block);
    EXPECT_EQ(tarnix::testing::live_blocks(), blocks + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "0123456789abcdef!");
  }
  EXPECT_EQ(tarnix::testing::live_blocks(), blocks);
  {
    ByteBuffer small;
    small.start_in(block, sizeof block);
    ASSERT_FALSE(small.append("x", 1));
  }  // discarded in place: nothing to free
  EXPECT_EQ(tarnix::testing::live_blocks(), blocks);
}

TEST(GrowArray, DoublesFromFour) {
  GrowArray<void*> a;
  std::vector<std::size_t> seen;
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(a.push(&a));
    if (seen.empty() || seen.back() != a.capacity()) seen.push_back(a.capacity());
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{4, 8, 16, 32, 64}));
  EXPECT_EQ(a.size(), 40u);
}

TEST(GrowArray, StartsInTheCallersBlockAndLeavesItBehind) {
  const long blocks = tarnix::testing::live_blocks();
  int block[3];
  {
    GrowArray<int> a;
    a.start_in(block, 3);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(a.push(i));
    EXPECT_EQ(a.begin(), block);
    EXPECT_EQ(tarnix::testing::live_blocks(), blocks);
    for (int i = 3; i < 20; ++i) ASSERT_FALSE(a.push(i));  // out of the block, then grown
    EXPECT_NE(a.begin(), block);
    EXPECT_EQ(a.capacity(), 24u);
    EXPECT_EQ(tarnix::testing::live_blocks(), blocks + 1);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(a[static_cast<std::size_t>(i)], i);
  }
  EXPECT_EQ(tarnix::testing::live_blocks(), blocks);
  {
    GrowArray<int> small;
    small.start_in(block, 3);
    ASSERT_FALSE(small.push(7));
  }  // nothing of its own to free
  EXPECT_EQ(tarnix::testing::live_blocks(), blocks);
}

}  // namespace
