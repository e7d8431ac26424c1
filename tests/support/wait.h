// Bounded waits for the tests of both builds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

// The bound of one blocking call in a test: a join, a close that waits for a
// thread, the start of a helper thread.
constexpr std::chrono::milliseconds kBlockingLimit{20000};

// While it lives, a watchdog: should the scope not have ended within
// `limit`, the process ends with exit code 1 after a line naming `what`. A
// thread stuck in a wait cannot be got back, so a test fails at once instead
// of hanging until CTest's time-out. `whenLate`, if given, runs once half the
// limit has passed: a last means to unblock the scope.
class Deadline {
 public:
  Deadline(const char* what, std::chrono::milliseconds limit,
           std::function<void()> whenLate = nullptr)
      : m_thread([this, what, limit, whenLate = std::move(whenLate)] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (m_cv.wait_for(lock, limit / 2, [this] { return m_ended; })) return;
          if (whenLate) {
            lock.unlock();
            whenLate();
            lock.lock();
          }
          if (m_cv.wait_for(lock, limit - limit / 2, [this] { return m_ended; })) return;
          std::fprintf(stderr, "\nHUNG: %s did not end within %lld ms\n", what,
                       static_cast<long long>(limit.count()));
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ended = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_ended = false;
  std::thread m_thread;  // last: it starts once the rest is there
};

// Runs `body`, a call that blocks, on this thread under a Deadline.
template <class F>
void EndsWithin(const char* what, F&& body, std::chrono::milliseconds limit = kBlockingLimit,
                std::function<void()> whenLate = nullptr) {
  Deadline deadline(what, limit, std::move(whenLate));
  body();
}

// Joins `thread` within `limit` (see EndsWithin).
inline void Join(std::thread& thread, const char* what,
                 std::chrono::milliseconds limit = kBlockingLimit) {
  if (thread.joinable())
    EndsWithin(
        what, [&] { thread.join(); }, limit);
}

inline void JoinAll(std::vector<std::thread>& threads, const char* what,
                    std::chrono::milliseconds limit = kBlockingLimit) {
  EndsWithin(
      what,
      [&] {
        for (std::thread& t : threads)
          if (t.joinable()) t.join();
      },
      limit);
}

}  // namespace testsupport
