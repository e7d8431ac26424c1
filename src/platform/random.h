// The module's pseudo-random generator. It gives the numbers of the Microsoft
// C run-time library's srand/rand from the same seed, but keeps its own state:
// msvcrt.dll keeps the rand() seed per thread and shares it with its host, so
// the module never calls srand or rand.
#pragma once

#include <cstdint>

namespace PopMgr::plat {

constexpr int kRandomMax = 0x7FFF;  // RAND_MAX of the Windows run-time library

// x = x * 214013 + 2531011; the result is bits 16 to 30 of x.
class MsvcRandom {
 public:
  constexpr explicit MsvcRandom(uint32_t seed = 1) : m_state(seed) {}
  void Seed(uint32_t seed) { m_state = seed; }
  int Next() {
    m_state = m_state * 214013u + 2531011u;
    return static_cast<int>((m_state >> 16) & kRandomMax);
  }

 private:
  uint32_t m_state;
};

// Seeds the module's generator (srand of the run-time library, privately).
void SeedRandom(uint32_t seed);
// The next number, 0 to kRandomMax.
int NextRandom();

}  // namespace PopMgr::plat
