// Test controls of the simulated run-time random generator, which follows
// the Windows run-time library's generator (x = x * 214013 + 2531011, result
// bits 16 to 30 of x).
#pragma once

#include <cstdint>
#include <vector>

namespace PopMgr::plat::sim {

// Seed 1, no forced numbers, counters cleared.
void ResetRandom();
// The next calls of NextRandom return these numbers, in order, before the
// generator takes over again.
void ForceRandomNumbers(const std::vector<int>& numbers);
// The first number the generator gives after SeedRandom(seed).
int FirstRandomAfterSeed(uint32_t seed);
int SeedCalls();
uint32_t LastSeed();

}  // namespace PopMgr::plat::sim
