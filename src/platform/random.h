// The run-time library's pseudo-random generator (srand / rand).
#pragma once

#include <cstdint>

namespace plat {

// srand: seeds the generator.
void SeedRandom(uint32_t seed);
// rand: the next number, 0 to kRandomMax.
int NextRandom();

constexpr int kRandomMax = 0x7FFF;  // RAND_MAX of the Windows run-time library

}  // namespace plat
