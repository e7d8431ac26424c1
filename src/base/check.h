// POPMGR_DCHECK(condition): in debug builds (NDEBUG not defined) a false
// condition prints where it failed and aborts; in release builds the
// condition is not evaluated.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace _BaseModule {

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* condition) noexcept {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace _BaseModule

#ifdef NDEBUG
#define POPMGR_DCHECK(condition) static_cast<void>(sizeof(!(condition)))
#else
#define POPMGR_DCHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::_BaseModule::CheckFailed(__FILE__, __LINE__, #condition))
#endif
