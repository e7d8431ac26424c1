#include "platform/random.h"

#include <cstdlib>

namespace plat {

static_assert(RAND_MAX == kRandomMax, "RAND_MAX");

void SeedRandom(uint32_t seed) { std::srand(seed); }

int NextRandom() { return std::rand(); }

}  // namespace plat
