#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/sim/sim_thread.h"

namespace PopMgr::plat {
namespace {
std::atomic<uint32_t> g_nextThreadId{100};
std::atomic<int> g_comInits{0};
thread_local uint32_t t_threadId = 0;
thread_local int t_comDepth = 0;
}  // namespace

uint32_t CurrentThreadId() {
  if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(4);
  return t_threadId;
}

void InitComApartment() {
  ++t_comDepth;
  g_comInits.fetch_add(1);
}

void UninitCom() {
  if (t_comDepth > 0) --t_comDepth;
}

// On the test clock while a test drives it.
void SleepMs(uint32_t ms) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  TimedWait(ms).Wait(cv, lock, [] { return false; });
}

namespace sim {
int ComInitCount() { return g_comInits.load(); }
bool ComInitializedOnThisThread() { return t_comDepth > 0; }
}  // namespace sim

}  // namespace PopMgr::plat

#include <pthread.h>
#include <unistd.h>
namespace PopMgr::plat {
namespace {
std::atomic<uint32_t> g_processId{0};
void ForgetProcessId() { g_processId.store(0, std::memory_order_relaxed); }
}  // namespace

// GetCurrentProcessId reads the thread's own block; getpid is a system call,
// so the id is kept (a forked child looks it up again).
uint32_t CurrentProcessId() {
  uint32_t id = g_processId.load(std::memory_order_relaxed);
  if (id == 0) {
    static const int registered = pthread_atfork(nullptr, nullptr, &ForgetProcessId);
    (void)registered;
    id = static_cast<uint32_t>(getpid());
    g_processId.store(id, std::memory_order_relaxed);
  }
  return id;
}
}  // namespace PopMgr::plat
