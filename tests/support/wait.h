// Bounded polling for the tests of both builds.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `done` every `poll` until it holds or `limit` has passed; returns
// done() as it was last seen.
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
               std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace testsupport
