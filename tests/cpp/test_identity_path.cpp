#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_set>
#include <vector>

#include "mem_native.h"
#include "ser/identity_path.h"

namespace {

using tarnix::ser::IdentityPath;
using tarnix::ser::IdentitySet;
using tarnix::ser::PathEntry;

constexpr std::size_t kScan = IdentityPath::kScanDepth;

// Distinct addresses in one block, 16 bytes apart like heap objects.
struct Objects {
  explicit Objects(std::size_t n) : storage(n) {}
  const void* operator[](std::size_t i) const { return &storage[i]; }
  struct alignas(16) Slot {
    char bytes[16];
  };
  std::vector<Slot> storage;
};

// Down to a depth well past the scanned part and through several growths of both the array and
// the set, then back up: every entry is found while it is open and not after it has left, and
// entering an open entry again reports it without changing the path.
TEST(IdentityPath, EntersAndLeavesAcrossTheScannedDepth) {
  const std::size_t depth = 8 * kScan + 5;
  Objects objects(depth + 1);
  IdentityPath path;
  for (std::size_t i = 0; i < depth; ++i) {
    ASSERT_FALSE(path.contains(objects[i])) << i;
    const PathEntry e = path.enter(objects[i]);
    ASSERT_FALSE(e.present || e.fault) << i;
    ASSERT_EQ(path.size(), i + 1);
    for (std::size_t k : {std::size_t{0}, i / 2, kScan - 1, kScan, i}) {
      if (k <= i) {
        EXPECT_TRUE(path.contains(objects[k])) << i << " " << k;
      }
    }
    EXPECT_FALSE(path.contains(objects[depth])) << i;
    // Re-entering an open entry is a cycle: found, nothing added.
    for (std::size_t k : {std::size_t{0}, i}) {
      const PathEntry again = path.enter(objects[k]);
      EXPECT_TRUE(again.present) << i << " " << k;
      EXPECT_FALSE(again.fault);
      EXPECT_EQ(path.size(), i + 1);
    }
  }
  for (std::size_t i = depth; i-- > 0;) {
    path.leave();
    ASSERT_EQ(path.size(), i);
    EXPECT_FALSE(path.contains(objects[i])) << i;
    if (i > 0) {
      EXPECT_TRUE(path.contains(objects[i - 1])) << i;
      EXPECT_TRUE(path.contains(objects[0])) << i;
    }
  }
  path.leave();  // leaving an empty path does nothing
  EXPECT_TRUE(path.empty());
  // Everything can come back after it left.
  for (std::size_t i = 0; i < depth; ++i) ASSERT_FALSE(path.enter(objects[i]).present) << i;
}

// Random walks up and down over a small pool of objects, so that the same objects leave and come
// back at other depths, checked against a plain vector. Some entries are pushed without the test.
TEST(IdentityPath, RandomWalksMatchAReference) {
  Objects objects(6 * kScan);
  std::mt19937 rng(12345);
  for (int walk = 0; walk < 40; ++walk) {
    IdentityPath path;
    std::vector<const void*> reference;
    // Some walks stay around the scanned depth, others go well past it.
    const std::size_t ceiling = walk % 2 ? kScan + 3 : 5 * kScan;
    for (int step = 0; step < 3000; ++step) {
      const bool down = reference.empty() || (reference.size() < ceiling && rng() % 100 < 55);
      if (down) {
        const void* p = objects[rng() % objects.storage.size()];
        const bool open = std::find(reference.begin(), reference.end(), p) != reference.end();
        if (!open && rng() % 3 == 0) {  // the caller knows it is not there: no test
          ASSERT_FALSE(path.push(p));
        } else {
          const PathEntry e = path.enter(p);
          ASSERT_FALSE(e.fault);
          ASSERT_EQ(e.present, open) << walk << " " << step;
        }
        if (!open) reference.push_back(p);
      } else {
        path.leave();
        reference.pop_back();
      }
      ASSERT_EQ(path.size(), reference.size());
      const void* probe = objects[rng() % objects.storage.size()];
      ASSERT_EQ(path.contains(probe),
                std::find(reference.begin(), reference.end(), probe) != reference.end())
          << walk << " " << step;
    }
  }
}

// The set on its own, with deletions in any order: backward shifts must keep every remaining
// entry reachable, including across the wrap-around at the end of the table.
TEST(IdentitySet, AddsFindsAndErasesInAnyOrder) {
  Objects objects(4000);
  std::mt19937 rng(7);
  IdentitySet set;
  std::unordered_set<const void*> reference;
  std::vector<const void*> members;
  for (int step = 0; step < 60000; ++step) {
    const void* p = objects[rng() % objects.storage.size()];
    if (rng() % 100 < 52) {
      const PathEntry e = set.add(p);
      ASSERT_FALSE(e.fault);
      ASSERT_EQ(e.present, reference.count(p) == 1);
      if (!e.present) {
        reference.insert(p);
        members.push_back(p);
      }
    } else if (!members.empty()) {
      const std::size_t at = rng() % members.size();
      set.erase(members[at]);
      reference.erase(members[at]);
      members[at] = members.back();
      members.pop_back();
    }
    ASSERT_EQ(set.size(), reference.size());
    ASSERT_EQ(set.contains(p), reference.count(p) == 1) << step;
  }
  for (std::size_t i = 0; i < objects.storage.size(); ++i)
    ASSERT_EQ(set.contains(objects[i]), reference.count(objects[i]) == 1) << i;
}

// Capacity 0 -> 4 -> 8 -> ..., never more than half full.
TEST(IdentitySet, GrowsByDoublingFromFour) {
  Objects objects(100);
  IdentitySet set;
  EXPECT_EQ(set.capacity(), 0u);
  EXPECT_FALSE(set.contains(objects[0]));
  std::vector<std::size_t> seen;
  for (std::size_t i = 0; i < 100; ++i) {
    ASSERT_FALSE(set.add(objects[i]).present);
    if (seen.empty() || seen.back() != set.capacity()) seen.push_back(set.capacity());
    EXPECT_LE(2 * set.size(), set.capacity());
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{4, 8, 16, 32, 64, 128, 256}));
}

// Every allocation that entering can make fails in turn: the fault is reported, the path keeps
// exactly what it held, goes on working once memory is back, and frees everything at the end.
TEST(IdentityPath, AllocationFailureIsReportedAndLeavesThePathIntact) {
  const std::size_t depth = 4 * kScan + 3;
  Objects objects(depth);
  const long live_before = tarnix::testing::live_blocks();
  for (long fail_at = 0;; ++fail_at) {
    bool failed = false;
    {
      IdentityPath path;
      tarnix::testing::fail_allocation_after(fail_at);
      std::size_t entered = 0;
      for (; entered < depth; ++entered) {
        const PathEntry e = path.enter(objects[entered]);
        ASSERT_FALSE(e.present);
        if (e.fault) {
          failed = true;
          EXPECT_FALSE(e.fault.is_overflow());
          break;
        }
      }
      tarnix::testing::fail_allocation_after(-1);
      ASSERT_EQ(path.size(), entered);
      for (std::size_t i = 0; i < entered; ++i) ASSERT_TRUE(path.contains(objects[i])) << fail_at;
      if (failed) {
        EXPECT_FALSE(path.contains(objects[entered])) << fail_at;
        for (std::size_t i = entered; i < depth; ++i) ASSERT_FALSE(path.enter(objects[i]).fault);
        EXPECT_TRUE(path.enter(objects[0]).present);
      }
      while (!path.empty()) path.leave();
    }
    EXPECT_EQ(tarnix::testing::live_blocks(), live_before) << fail_at;
    if (!failed) break;
  }
}

}  // namespace
