#include <gtest/gtest.h>

#include <vector>

#include "ser/identity_path.h"

namespace {

TEST(IdentityPath, FindsAnEntryAtEveryPositionAndNoOther) {
  std::vector<int> objects(70);
  for (std::size_t n = 0; n <= 40; ++n) {
    std::vector<const void*> path;
    for (std::size_t i = 0; i < n; ++i) path.push_back(&objects[i]);
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_TRUE(tarnix::ser::contains_identity(path.data(), n, &objects[i])) << n << " " << i;
    EXPECT_FALSE(tarnix::ser::contains_identity(path.data(), n, &objects[69]));
    // An address that shares its low 32-bit half with an entry is not that entry.
    for (std::size_t i = 0; i < n; ++i) {
      const auto bits = reinterpret_cast<std::uintptr_t>(&objects[i]) ^ (1ULL << 40);
      EXPECT_FALSE(tarnix::ser::contains_identity(path.data(), n, reinterpret_cast<const void*>(bits)));
    }
  }
}

}  // namespace
