#include "platform/report_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/sim/sim_report_thread.h"

namespace plat {
namespace {

struct Threads {
  std::mutex mu;
  std::condition_variable ended;
  int references = 0;
  int started = 0;
  uint32_t next_id = 0x7000;
  bool fail = false;
};

Threads& State() {
  // Never destroyed: a detached report thread may still use it while the
  // process exits.
  static Threads* t = new Threads();
  return *t;
}

}  // namespace

void ThreadHandle::Close() { m_handle = 0; }

ThreadHandle StartLibraryThread(ThreadRoutine routine, void* arg) {
  if (!routine) return ThreadHandle();
  Threads& t = State();
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.fail) return ThreadHandle();
    ++t.references;  // taken on the starting thread, as on Windows
    ++t.started;
    id = t.next_id += 4;
  }
  try {
    std::thread([routine, arg] {
      routine(arg);
      Threads& s = State();
      std::lock_guard<std::mutex> lock(s.mu);
      --s.references;
      s.ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(t.mu);
    --t.references;
    --t.started;
    t.ended.notify_all();
    return ThreadHandle();
  }
  return ThreadHandle(id, id);
}

namespace sim {

bool WaitForLibraryThreads(uint32_t timeout_ms) {
  Threads& t = State();
  std::unique_lock<std::mutex> lock(t.mu);
  return t.ended.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return t.references == 0; });
}

int LibraryReferences() {
  Threads& t = State();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.references;
}

int LibraryThreadsStarted() {
  Threads& t = State();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.started;
}

void FailLibraryThreadStart(bool fail) {
  Threads& t = State();
  std::lock_guard<std::mutex> lock(t.mu);
  t.fail = fail;
}

}  // namespace sim
}  // namespace plat
