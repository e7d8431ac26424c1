/*
 * Runs each library thread as a detached std::thread and tracks it in one shared State: a count of
 * references and a table of open handles. StartLibraryThread books the reference and the handle
 * before the thread exists. The thread gives the reference back and marks its handle ended once
 * its routine returns; if no thread could be made, the catch block undoes the booking. Both paths
 * notify the one condition variable on which the two wait functions sleep.
 */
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

struct State {
  std::condition_variable changed;
  int references = 0;
  int started = 0;
  uintptr_t nextHandle = 0x7000;
  std::map<uintptr_t, bool> ended;  // open handles: whether their thread has ended
  bool fail = false;
  // The counts and handles belong to threads that may still run.
  void Reset() { fail = false; }
};

using Sim = sim::Facility<State>;

}  // namespace

void ThreadHandleTraits::close(uintptr_t thread) noexcept {
  // Closing only forgets the handle; the thread runs on and keeps its reference until its routine
  // returns.
  Sim::With([&](State& t) { t.ended.erase(thread); });
}

ThreadHandle StartLibraryThread(ThreadRoutine routine, void* arg) {
  if (!routine) return ThreadHandle();
  const uintptr_t handle = Sim::With([](State& t) -> uintptr_t {
    if (t.fail) return 0;
    ++t.references;  // taken on the starting thread, as on Windows
    ++t.started;
    // The first handle is 0x7004, the next 0x7008; 0 stays free to mean a refused start.
    const uintptr_t h = t.nextHandle += 4;
    t.ended[h] = false;
    return h;
  });
  if (!handle) return ThreadHandle();
  // The id is the one the thread itself reports, as CreateThread hands out
  // the system's id of the new thread.
  auto id = std::make_shared<std::promise<uint32_t>>();
  std::future<uint32_t> idReady = id->get_future();
  try {
    std::thread([routine, arg, handle, id] {
      // Set before the routine runs, so the starter blocked in idReady.get() waits for the id and
      // not for the routine.
      id->set_value(CurrentThreadId());
      routine(arg);
      Sim::With([&](State& s) {
        --s.references;
        auto it = s.ended.find(handle);
        // The handle may be closed by now; find, unlike operator[], does not put it back in the
        // table.
        if (it != s.ended.end()) it->second = true;
        s.changed.notify_all();
      });
    }).detach();
  } catch (const std::system_error&) {
    Sim::With([&](State& t) {
      --t.references;
      --t.started;
      t.ended.erase(handle);
      t.changed.notify_all();
    });
    return ThreadHandle();
  }
  return ThreadHandle(handle, idReady.get());
}

bool WaitForThread(const ThreadHandle& thread, uint32_t timeoutMs) {
  if (!thread.valid()) return false;
  return Sim::WithLock([&](State& t, std::unique_lock<std::mutex>& lock) {
    auto ended = [&] {
      auto it = t.ended.find(thread.value());
      // A handle no longer in the table counts as ended, so the wait cannot hang on it.
      return it == t.ended.end() || it->second;
    };
    if (timeoutMs == kWaitForever) {
      t.changed.wait(lock, ended);
      return true;
    }
    return t.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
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

}  // namespace sim
}  // namespace PopMgr::plat
