// The module's generator gives the run-time library's rand() numbers from the
// same seed; on Windows it is compared with the run-time library itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/random.h"

using namespace PopMgr;

namespace {

std::vector<int> Draw(plat::MsvcRandom* random, int n) {
  std::vector<int> numbers;
  for (int i = 0; i < n; ++i) numbers.push_back(random->Next());
  return numbers;
}

TEST(MsvcRandom, KnownSequences) {
  plat::MsvcRandom first;  // an unseeded generator starts as srand(1)
  EXPECT_EQ(Draw(&first, 5), (std::vector<int>{41, 18467, 6334, 26500, 19169}));
  plat::MsvcRandom random(42);
  EXPECT_EQ(Draw(&random, 5), (std::vector<int>{175, 400, 17869, 30056, 16083}));
  random.Seed(0xFFFFFFFFu);  // the state wraps at 32 bits
  EXPECT_EQ(Draw(&random, 3), (std::vector<int>{35, 29739, 3374}));
}

#ifdef _WIN32
TEST(MsvcRandom, MatchesTheRunTimeLibrary) {
  static_assert(RAND_MAX == plat::kRandomMax, "RAND_MAX");
  for (unsigned seed : {0u, 1u, 42u, 123456789u, 0x80000000u, 0xFFFFFFFFu}) {
    std::srand(seed);
    plat::MsvcRandom random(seed);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(random.Next(), std::rand()) << seed << " " << i;
  }
}
#endif

}  // namespace
