#include "platform/report_thread.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/sim/facility.h"
#include "platform/sim/sim_report_thread.h"
#include "platform/thread.h"

namespace PopMgr::plat {
namespace {

struct Progress {
  bool finished = false;  // the routine has returned
  bool ended = false;     // the reference is released and the thread gone
};

struct State {
  std::condition_variable changed;
  int references = 0;
  int started = 0;
  uintptr_t nextHandle = 0x7000;
  std::map<uintptr_t, Progress> threads;  // open handles
  bool fail = false;
  bool holdEnds = false;  // finished threads are not ended (a held loader lock)
  // The counts and handles belong to threads that may still run.
  void Reset() {
    fail = false;
    holdEnds = false;
    changed.notify_all();
  }
};

using Sim = sim::Facility<State>;

}  // namespace

void ThreadHandleTraits::close(uintptr_t thread) noexcept {
  Sim::With([&](State& t) { t.threads.erase(thread); });
}

ThreadHandle StartLibraryThread(ThreadRoutine routine, void* arg) {
  if (!routine) return ThreadHandle();
  const uintptr_t handle = Sim::With([](State& t) -> uintptr_t {
    if (t.fail) return 0;
    ++t.references;  // taken on the starting thread, as on Windows
    ++t.started;
    const uintptr_t h = t.nextHandle += 4;
    t.threads[h] = Progress();
    return h;
  });
  if (!handle) return ThreadHandle();
  // The id is the one the thread itself reports, as CreateThread hands out
  // the system's id of the new thread.
  auto id = std::make_shared<std::promise<uint32_t>>();
  std::future<uint32_t> idReady = id->get_future();
  try {
    std::thread([routine, arg, handle, id] {
      id->set_value(CurrentThreadId());
      routine(arg);
      Sim::WithLock([&](State& s, std::unique_lock<std::mutex>& lock) {
        auto progress = [&](auto set) {
          auto it = s.threads.find(handle);
          if (it != s.threads.end()) set(it->second);
          s.changed.notify_all();
        };
        progress([](Progress& p) { p.finished = true; });
        s.changed.wait(lock, [&] { return !s.holdEnds; });
        --s.references;
        progress([](Progress& p) { p.ended = true; });
      });
    }).detach();
  } catch (const std::system_error&) {
    Sim::With([&](State& t) {
      --t.references;
      --t.started;
      t.threads.erase(handle);
      t.changed.notify_all();
    });
    return ThreadHandle();
  }
  return ThreadHandle(handle, 0, idReady.get());
}

ThreadWait WaitForThread(const ThreadHandle& thread, uint32_t timeoutMs, uint32_t endBoundMs) {
  if (!thread.valid()) return ThreadWait::kTimedOut;
  return Sim::WithLock([&](State& t, std::unique_lock<std::mutex>& lock) {
    auto reached = [&](bool Progress::*step) {
      return [&t, &thread, step] {
        auto it = t.threads.find(thread.value());
        return it == t.threads.end() || it->second.*step;
      };
    };
    auto waitFor = [&](uint32_t ms, auto done) {
      if (ms == kWaitForever) {
        t.changed.wait(lock, done);
        return true;
      }
      return t.changed.wait_for(lock, std::chrono::milliseconds(ms), done);
    };
    if (!waitFor(timeoutMs, reached(&Progress::finished))) return ThreadWait::kTimedOut;
    return waitFor(endBoundMs, reached(&Progress::ended)) ? ThreadWait::kEnded
                                                          : ThreadWait::kFinished;
  });
}

namespace sim {

bool WaitForLibraryThreads(uint32_t timeoutMs) {
  return Sim::WithLock([&](State& t, std::unique_lock<std::mutex>& lock) {
    return t.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return t.references == 0; });
  });
}

int LibraryReferences() {
  return Sim::With([](State& t) { return t.references; });
}

int LibraryThreadsStarted() {
  return Sim::With([](State& t) { return t.started; });
}

void FailLibraryThreadStart(bool fail) {
  Sim::With([&](State& t) { t.fail = fail; });
}

void HoldLibraryThreadEnds(bool hold) {
  Sim::With([&](State& t) {
    t.holdEnds = hold;
    t.changed.notify_all();
  });
}

}  // namespace sim
}  // namespace PopMgr::plat
