// The boundary of every entry that the host or the system calls: an exception
// thrown below it becomes the entry's failure result instead of ending the
// host's process or a thread of the library.
#pragma once

#include <utility>

namespace _BaseModule {

template <class R, class F>
R CallNoThrow(R failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return failure;
  }
}

template <class F>
void CallNoThrow(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
  }
}

}  // namespace _BaseModule
