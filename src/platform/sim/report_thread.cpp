#include "platform/report_thread.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/sim/sim_report_thread.h"
#include "platform/thread.h"

namespace PopMgr::plat {
namespace {

struct Threads {
  std::mutex mu;
  std::condition_variable changed;
  int references = 0;
  int started = 0;
  uintptr_t next_handle = 0x7000;
  std::map<uintptr_t, bool> ended;  // open handles: whether their thread has ended
  bool fail = false;
};

Threads& State() {
  // Never destroyed: a detached library thread may still use it while the
  // process exits.
  static Threads* t = new Threads();
  return *t;
}

}  // namespace

void ThreadHandleTraits::close(uintptr_t thread) noexcept {
  Threads& t = State();
  std::lock_guard<std::mutex> lock(t.mu);
  t.ended.erase(thread);
}

ThreadHandle StartLibraryThread(ThreadRoutine routine, void* arg) {
  if (!routine) return ThreadHandle();
  Threads& t = State();
  uintptr_t handle;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.fail) return ThreadHandle();
    ++t.references;  // taken on the starting thread, as on Windows
    ++t.started;
    handle = t.next_handle += 4;
    t.ended[handle] = false;
  }
  // The id is the one the thread itself reports, as CreateThread hands out
  // the system's id of the new thread.
  auto id = std::make_shared<std::promise<uint32_t>>();
  std::future<uint32_t> idReady = id->get_future();
  try {
    std::thread([routine, arg, handle, id] {
      id->set_value(CurrentThreadId());
      routine(arg);
      Threads& s = State();
      std::lock_guard<std::mutex> lock(s.mu);
      --s.references;
      auto it = s.ended.find(handle);
      if (it != s.ended.end()) it->second = true;
      s.changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(t.mu);
    --t.references;
    --t.started;
    t.ended.erase(handle);
    t.changed.notify_all();
    return ThreadHandle();
  }
  return ThreadHandle(handle, idReady.get());
}

bool WaitForThread(const ThreadHandle& thread, uint32_t timeoutMs) {
  if (!thread.valid()) return false;
  Threads& t = State();
  std::unique_lock<std::mutex> lock(t.mu);
  auto ended = [&] {
    auto it = t.ended.find(thread.value());
    return it == t.ended.end() || it->second;
  };
  if (timeoutMs == kWaitForever) {
    t.changed.wait(lock, ended);
    return true;
  }
  return t.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
}

namespace sim {

bool WaitForLibraryThreads(uint32_t timeout_ms) {
  Threads& t = State();
  std::unique_lock<std::mutex> lock(t.mu);
  return t.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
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
}  // namespace PopMgr::plat
