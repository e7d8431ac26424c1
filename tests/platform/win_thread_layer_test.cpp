// The DLL's thread layer against each call's contract, from several threads:
// thread_layer.dll (the layer and nothing else) loaded afresh for every test
// and called through its exports. The threads of this program (std::thread,
// the toolchain's own library) are threads the layer did not create. Every
// wait is bounded.
#include <windows.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/win32/win32_resource.h"
#include "support/wait.h"

#undef nanosleep  // pthread.h makes it a macro

namespace {

using PopMgr::plat::win32::UniqueHandle;
using std::chrono::milliseconds;
using testsupport::Join;
using testsupport::JoinAll;
using testsupport::WaitUntil;

#define THREAD_LAYER_CALLS(X)                                                            \
  X(clock_gettime, int (*)(clockid_t, timespec*))                                        \
  X(nanosleep, int (*)(const timespec*, timespec*))                                      \
  X(pthread_cond_broadcast, int (*)(pthread_cond_t*))                                    \
  X(pthread_cond_signal, int (*)(pthread_cond_t*))                                       \
  X(pthread_cond_timedwait, int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*)) \
  X(pthread_cond_wait, int (*)(pthread_cond_t*, pthread_mutex_t*))                       \
  X(pthread_create, int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)) \
  X(pthread_detach, int (*)(pthread_t))                                                  \
  X(pthread_equal, int (*)(pthread_t, pthread_t))                                        \
  X(pthread_getspecific, void* (*)(pthread_key_t))                                       \
  X(pthread_join, int (*)(pthread_t, void**))                                            \
  X(pthread_key_create, int (*)(pthread_key_t*, void (*)(void*)))                        \
  X(pthread_key_delete, int (*)(pthread_key_t))                                          \
  X(pthread_mutex_destroy, int (*)(pthread_mutex_t*))                                    \
  X(pthread_mutex_init, int (*)(pthread_mutex_t*, const pthread_mutexattr_t*))           \
  X(pthread_mutex_lock, int (*)(pthread_mutex_t*))                                       \
  X(pthread_mutex_unlock, int (*)(pthread_mutex_t*))                                     \
  X(pthread_mutexattr_destroy, int (*)(pthread_mutexattr_t*))                            \
  X(pthread_mutexattr_gettype, int (*)(const pthread_mutexattr_t*, int*))                \
  X(pthread_mutexattr_init, int (*)(pthread_mutexattr_t*))                               \
  X(pthread_mutexattr_settype, int (*)(pthread_mutexattr_t*, int))                       \
  X(pthread_once, int (*)(pthread_once_t*, void (*)(void)))                              \
  X(pthread_self, pthread_t (*)(void))                                                   \
  X(pthread_setspecific, int (*)(pthread_key_t, const void*))                            \
  X(sched_yield, int (*)(void))                                                          \
  X(thread_layer_once_after_throw, int (*)(void))

template <class T>
using Type = T;

// The layer's calls in the loaded DLL.
struct Layer {
#define THREAD_LAYER_FIELD(name, type) Type<type> name = nullptr;
  THREAD_LAYER_CALLS(THREAD_LAYER_FIELD)
#undef THREAD_LAYER_FIELD
};

// Set by each test's fixture; the threads of a test call through it.
Layer L;

// A thread of this program that is held until Release, so that several
// threads enter a call at once.
class Gate {
 public:
  void Wait() {
    ++m_waiting;
    while (!m_open.load()) std::this_thread::yield();
  }
  void OpenWhen(int waiting) {
    ASSERT_TRUE(WaitUntil([&] { return m_waiting.load() == waiting; }));
    m_open = true;
  }

 private:
  std::atomic<int> m_waiting{0};
  std::atomic<bool> m_open{false};
};

int64_t NowMs() { return static_cast<int64_t>(GetTickCount64()); }

// The real-time instant `ms` from now (negative: in the past), by the layer's clock.
timespec RealTimeIn(int64_t ms) {
  timespec now{};
  EXPECT_EQ(L.clock_gettime(CLOCK_REALTIME, &now), 0);
  const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + ms * 1000000;
  timespec at{};
  at.tv_sec = static_cast<time_t>(ns / 1000000000);
  at.tv_nsec = static_cast<long>(ns % 1000000000);
  return at;
}

class ThreadLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    m_module = LoadLibraryW(L"thread_layer.dll");
    ASSERT_NE(m_module, nullptr) << "LoadLibrary: " << GetLastError();
#define THREAD_LAYER_LOAD(name, type)                                                        \
  L.name = reinterpret_cast<type>(reinterpret_cast<void*>(GetProcAddress(m_module, #name))); \
  ASSERT_NE(L.name, nullptr) << #name;
    THREAD_LAYER_CALLS(THREAD_LAYER_LOAD)
#undef THREAD_LAYER_LOAD
  }
  void TearDown() override { Unload(); }

  void Unload() {
    if (m_module) FreeLibrary(m_module);
    m_module = nullptr;
    L = Layer();
  }

  HMODULE m_module = nullptr;
};

// ---- mutexes ----

enum class MutexMade { kStatic, kInitNoAttr, kInitAttr };

// A mutex of `type`, made the way `made` says.
void MakeMutex(pthread_mutex_t* m, int type, MutexMade made) {
  if (made == MutexMade::kStatic) {
    *m = type == PTHREAD_MUTEX_RECURSIVE    ? PTHREAD_RECURSIVE_MUTEX_INITIALIZER
         : type == PTHREAD_MUTEX_ERRORCHECK ? PTHREAD_ERRORCHECK_MUTEX_INITIALIZER
                                            : PTHREAD_MUTEX_INITIALIZER;
    return;
  }
  if (made == MutexMade::kInitNoAttr) {
    ASSERT_EQ(type, PTHREAD_MUTEX_NORMAL);
    ASSERT_EQ(L.pthread_mutex_init(m, nullptr), 0);
    return;
  }
  pthread_mutexattr_t attr;
  ASSERT_EQ(L.pthread_mutexattr_init(&attr), 0);
  ASSERT_EQ(L.pthread_mutexattr_settype(&attr, type), 0);
  int got = -1;
  ASSERT_EQ(L.pthread_mutexattr_gettype(&attr, &got), 0);
  ASSERT_EQ(got, type);
  ASSERT_EQ(L.pthread_mutex_init(m, &attr), 0);
  ASSERT_EQ(L.pthread_mutexattr_destroy(&attr), 0);
}

// Every kind of mutex, however made, keeps four threads out of each other.
TEST_F(ThreadLayer, EveryMutexExcludesOtherThreads) {
  const struct {
    int type;
    MutexMade made;
  } cases[] = {{PTHREAD_MUTEX_NORMAL, MutexMade::kStatic},
               {PTHREAD_MUTEX_NORMAL, MutexMade::kInitNoAttr},
               {PTHREAD_MUTEX_NORMAL, MutexMade::kInitAttr},
               {PTHREAD_MUTEX_RECURSIVE, MutexMade::kStatic},
               {PTHREAD_MUTEX_RECURSIVE, MutexMade::kInitAttr},
               {PTHREAD_MUTEX_ERRORCHECK, MutexMade::kStatic},
               {PTHREAD_MUTEX_ERRORCHECK, MutexMade::kInitAttr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "type " << c.type << ", made " << static_cast<int>(c.made));
    pthread_mutex_t m;
    MakeMutex(&m, c.type, c.made);
    constexpr int kThreads = 4, kRounds = 20000;
    long counter = 0;  // not atomic: only the mutex keeps it right
    std::atomic<int> failures{0};
    Gate gate;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        gate.Wait();
        for (int i = 0; i < kRounds; ++i) {
          if (L.pthread_mutex_lock(&m) != 0) ++failures;
          const long seen = counter;
          if (i % 64 == 0) L.sched_yield();
          counter = seen + 1;
          if (L.pthread_mutex_unlock(&m) != 0) ++failures;
        }
      });
    gate.OpenWhen(kThreads);
    JoinAll(threads, "the mutex's threads");
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(L.pthread_mutex_destroy(&m), 0);
  }
}

// Another thread that locks `m` as soon as it can and unlocks it at once.
// Its scope must end with `m` free.
class Contender {
 public:
  explicit Contender(pthread_mutex_t* m)
      : m_thread([this, m] {
          if (L.pthread_mutex_lock(m) == 0 && L.pthread_mutex_unlock(m) == 0) m_got = true;
        }) {}
  Contender(const Contender&) = delete;
  Contender& operator=(const Contender&) = delete;
  ~Contender() { Join(m_thread, "the contending thread"); }

  bool GotWithin(int ms) {
    return WaitUntil([&] { return m_got.load(); }, milliseconds(ms));
  }

 private:
  std::atomic<bool> m_got{false};
  std::thread m_thread;  // last: it starts once the rest is there
};

// The owner takes a recursive mutex again; it is free for others only after
// as many unlocks as locks, and no other thread may unlock it.
TEST_F(ThreadLayer, RecursiveMutexCountsItsOwnersDepth) {
  for (MutexMade made : {MutexMade::kStatic, MutexMade::kInitAttr}) {
    SCOPED_TRACE(::testing::Message() << "made " << static_cast<int>(made));
    pthread_mutex_t m;
    MakeMutex(&m, PTHREAD_MUTEX_RECURSIVE, made);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(L.pthread_mutex_lock(&m), 0);
    int byOther = -1;
    std::thread([&] { byOther = L.pthread_mutex_unlock(&m); }).join();
    EXPECT_EQ(byOther, EPERM);
    ASSERT_EQ(L.pthread_mutex_unlock(&m), 0);
    ASSERT_EQ(L.pthread_mutex_unlock(&m), 0);
    {
      Contender other(&m);
      EXPECT_FALSE(other.GotWithin(300)) << "free after 2 of 3 unlocks";
      ASSERT_EQ(L.pthread_mutex_unlock(&m), 0);
      EXPECT_TRUE(other.GotWithin(10000)) << "not free after 3 of 3 unlocks";
    }
    EXPECT_EQ(L.pthread_mutex_unlock(&m), EPERM) << "unlocked once too often";
    EXPECT_EQ(L.pthread_mutex_destroy(&m), 0);
  }
}

// An error-checking mutex refuses a second lock by its owner and an unlock by
// anyone but its owner.
TEST_F(ThreadLayer, ErrorCheckingMutexRefusesMisuse) {
  for (MutexMade made : {MutexMade::kStatic, MutexMade::kInitAttr}) {
    SCOPED_TRACE(::testing::Message() << "made " << static_cast<int>(made));
    pthread_mutex_t m;
    MakeMutex(&m, PTHREAD_MUTEX_ERRORCHECK, made);
    EXPECT_EQ(L.pthread_mutex_unlock(&m), EPERM) << "unlocked while free";
    ASSERT_EQ(L.pthread_mutex_lock(&m), 0);
    EXPECT_EQ(L.pthread_mutex_lock(&m), EDEADLK);
    int byOther = -1;
    std::thread([&] { byOther = L.pthread_mutex_unlock(&m); }).join();
    EXPECT_EQ(byOther, EPERM);
    {
      Contender other(&m);
      EXPECT_FALSE(other.GotWithin(300));
      ASSERT_EQ(L.pthread_mutex_unlock(&m), 0);
      EXPECT_TRUE(other.GotWithin(10000));
    }
    EXPECT_EQ(L.pthread_mutex_destroy(&m), 0);
  }
  pthread_mutexattr_t attr;
  ASSERT_EQ(L.pthread_mutexattr_init(&attr), 0);
  EXPECT_EQ(L.pthread_mutexattr_settype(&attr, 7), EINVAL);
}

// ---- condition variables ----

// Waiters that each take one ticket: a signal lets at least one through
// (exactly one here, as there is one ticket), a broadcast all of them.
TEST_F(ThreadLayer, SignalWakesAWaiterBroadcastWakesThemAll) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  constexpr int kWaiters = 4;
  int tickets = 0, waiting = 0;  // under m
  std::atomic<int> through{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWaiters; ++t)
    threads.emplace_back([&] {
      L.pthread_mutex_lock(&m);
      ++waiting;
      while (tickets == 0) L.pthread_cond_wait(&c, &m);
      --tickets;
      --waiting;
      L.pthread_mutex_unlock(&m);
      ++through;
    });
  const auto waitingNow = [&] {
    L.pthread_mutex_lock(&m);
    const int n = waiting;
    L.pthread_mutex_unlock(&m);
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return waitingNow() == kWaiters; }));
  L.pthread_mutex_lock(&m);
  tickets = 1;
  L.pthread_mutex_unlock(&m);
  EXPECT_EQ(L.pthread_cond_signal(&c), 0);
  EXPECT_TRUE(WaitUntil([&] { return through.load() == 1; }));
  L.pthread_mutex_lock(&m);
  tickets = kWaiters - 1;
  L.pthread_mutex_unlock(&m);
  EXPECT_EQ(L.pthread_cond_broadcast(&c), 0);
  EXPECT_TRUE(WaitUntil([&] { return through.load() == kWaiters; }))
      << through.load() << " of " << kWaiters << " through";
  if (through.load() != kWaiters) {  // let the rest go before joining
    L.pthread_mutex_lock(&m);
    tickets = kWaiters;
    L.pthread_mutex_unlock(&m);
    L.pthread_cond_broadcast(&c);
  }
  JoinAll(threads, "the condition variable's waiters");
}

// A timed wait (until `*done` or an error) on a thread of its own: one that
// has not returned after `limit` is reported and then ended by setting
// `*done` and a broadcast, instead of hanging the test.
struct TimedWait {
  int result = -1;
  int64_t elapsedMs = -1;
  bool heldAfter = false;  // no other thread got the mutex before the waiter let it go
};

TimedWait WaitUntilDeadline(pthread_mutex_t* m, pthread_cond_t* c, bool* done, timespec at,
                            milliseconds limit) {
  TimedWait w;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    L.pthread_mutex_lock(m);
    const int64_t start = NowMs();
    int rc = 0;
    while (!*done && rc == 0) rc = L.pthread_cond_timedwait(c, m, &at);
    w.elapsedMs = NowMs() - start;
    w.result = rc;
    returned = true;
    Contender other(m);
    w.heldAfter = !other.GotWithin(200);
    L.pthread_mutex_unlock(m);
  });
  if (!WaitUntil([&] { return returned.load(); }, limit)) {
    ADD_FAILURE() << "the timed wait did not return within " << limit.count() << " ms";
    L.pthread_mutex_lock(m);
    *done = true;
    L.pthread_mutex_unlock(m);
    L.pthread_cond_broadcast(c);
  }
  Join(waiter, "the timed wait");
  return w;
}

TEST_F(ThreadLayer, TimedWaitTimesOutAtItsDeadline) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  bool done = false;
  const TimedWait w = WaitUntilDeadline(&m, &c, &done, RealTimeIn(300), milliseconds(10000));
  EXPECT_EQ(w.result, ETIMEDOUT);
  // GetTickCount64 moves in steps of up to about 16 ms.
  EXPECT_GE(w.elapsedMs, 300 - 20) << "returned before its deadline";
  EXPECT_TRUE(w.heldAfter);
}

TEST_F(ThreadLayer, TimedWaitIsWokenBeforeItsDeadline) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  bool done = false;  // under m
  std::thread waker([&] {
    Sleep(200);
    L.pthread_mutex_lock(&m);
    done = true;
    L.pthread_mutex_unlock(&m);
    L.pthread_cond_signal(&c);
  });
  const TimedWait w = WaitUntilDeadline(&m, &c, &done, RealTimeIn(60000), milliseconds(20000));
  waker.join();
  EXPECT_EQ(w.result, 0);
  EXPECT_GE(w.elapsedMs, 200 - 20);
  EXPECT_LT(w.elapsedMs, 20000) << "slept towards the deadline instead of being woken";
}

// A deadline that has passed returns ETIMEDOUT at once, the mutex held again.
TEST_F(ThreadLayer, TimedWaitWithADeadlineInThePast) {
  const struct {
    const char* name;
    timespec at;
  } cases[] = {{"a second ago", RealTimeIn(-1000)},
               {"the epoch", timespec{0, 0}},
               {"this instant", RealTimeIn(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    bool done = false;
    const TimedWait w = WaitUntilDeadline(&m, &cv, &done, c.at, milliseconds(10000));
    EXPECT_EQ(w.result, ETIMEDOUT);
    EXPECT_TRUE(w.heldAfter);
  }
}

// ---- pthread_once ----

std::atomic<int> g_onceRuns{0};
std::atomic<bool> g_onceDone{false};

void SlowInit() {
  ++g_onceRuns;
  Sleep(300);
  g_onceDone = true;
}

// Concurrent first callers: one runs the initialiser, every other waits
// until it has finished.
TEST_F(ThreadLayer, OnceCallersAllWaitForTheOneInitialiser) {
  g_onceRuns = 0;
  g_onceDone = false;
  pthread_once_t once = PTHREAD_ONCE_INIT;
  constexpr int kCallers = 8;
  std::atomic<int> sawDone{0}, ok{0};
  Gate gate;
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t)
    threads.emplace_back([&] {
      gate.Wait();
      if (L.pthread_once(&once, SlowInit) == 0) ++ok;
      if (g_onceDone.load()) ++sawDone;
    });
  gate.OpenWhen(kCallers);
  JoinAll(threads, "the once callers");
  EXPECT_EQ(g_onceRuns.load(), 1);
  EXPECT_EQ(ok.load(), kCallers);
  EXPECT_EQ(sawDone.load(), kCallers) << "a caller returned before the initialiser had finished";
  EXPECT_EQ(L.pthread_once(&once, SlowInit), 0);
  EXPECT_EQ(g_onceRuns.load(), 1);
}

// An initialiser that throws leaves the flag as it was: the next caller runs
// its own (std::call_once's contract), and after that none runs.
TEST_F(ThreadLayer, OnceInitialiserThatThrowsLetsTheNextCallerRun) {
  EXPECT_EQ(L.thread_layer_once_after_throw(), 1 | 2 | 4);
}

// ---- keys ----

struct DestructorLog {
  std::atomic<int> calls{0};
  std::atomic<intptr_t> sum{0};  // of the values destroyed
  std::atomic<DWORD> lastThread{0};
};
DestructorLog g_destroyed;

void LogDestructor(void* value) {
  ++g_destroyed.calls;
  g_destroyed.sum += reinterpret_cast<intptr_t>(value);
  g_destroyed.lastThread = GetCurrentThreadId();
}

void ResetDestructorLog() {
  g_destroyed.calls = 0;
  g_destroyed.sum = 0;
  g_destroyed.lastThread = 0;
}

void* AsValue(intptr_t v) { return reinterpret_cast<void*>(v); }

// Each thread sees its own value; a new thread starts with none.
TEST_F(ThreadLayer, KeyValuesArePerThread) {
  pthread_key_t key;
  ASSERT_EQ(L.pthread_key_create(&key, nullptr), 0);
  EXPECT_EQ(L.pthread_getspecific(key), nullptr);
  ASSERT_EQ(L.pthread_setspecific(key, AsValue(1000)), 0);
  constexpr int kThreads = 6;
  std::atomic<int> right{0};
  Gate gate;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      bool ok = L.pthread_getspecific(key) == nullptr;
      gate.Wait();
      for (int i = 0; i < 1000; ++i) {
        const intptr_t mine = (t + 1) * 10000 + i;
        ok = ok && L.pthread_setspecific(key, AsValue(mine)) == 0;
        if (i % 100 == 0) L.sched_yield();
        ok = ok && L.pthread_getspecific(key) == AsValue(mine);
      }
      if (ok) ++right;
    });
  gate.OpenWhen(kThreads);
  JoinAll(threads, "the key's threads");
  EXPECT_EQ(right.load(), kThreads);
  EXPECT_EQ(L.pthread_getspecific(key), AsValue(1000));
  EXPECT_EQ(L.pthread_key_delete(key), 0);
}

pthread_key_t g_routineKey;

void* SetValueRoutine(void* value) {
  L.pthread_setspecific(g_routineKey, value);
  return nullptr;
}

// At a thread's exit the destructor gets its value once, on that thread:
// threads of this program and threads of pthread_create alike. A thread
// whose value is null calls none.
TEST_F(ThreadLayer, KeyDestructorRunsAtThreadExit) {
  ResetDestructorLog();
  pthread_key_t key;
  ASSERT_EQ(L.pthread_key_create(&key, LogDestructor), 0);
  g_routineKey = key;
  std::vector<std::thread> threads;
  std::atomic<DWORD> ids[3] = {};
  for (intptr_t v : {1, 2, 4})
    threads.emplace_back([&, v] {
      ids[v / 2] = GetCurrentThreadId();
      L.pthread_setspecific(key, AsValue(v));
    });
  threads.emplace_back([&] {
    L.pthread_setspecific(key, AsValue(8));
    L.pthread_setspecific(key, nullptr);
  });
  JoinAll(threads, "the threads with values");
  EXPECT_TRUE(WaitUntil([] { return g_destroyed.calls.load() == 3; }));
  EXPECT_EQ(g_destroyed.sum.load(), 1 + 2 + 4);

  ResetDestructorLog();
  pthread_t created;
  ASSERT_EQ(L.pthread_create(&created, nullptr, SetValueRoutine, AsValue(16)), 0);
  ASSERT_EQ(L.pthread_join(created, nullptr), 0);
  EXPECT_TRUE(WaitUntil([] { return g_destroyed.calls.load() == 1; }));
  EXPECT_EQ(g_destroyed.sum.load(), 16);
  EXPECT_EQ(g_destroyed.lastThread.load(), static_cast<DWORD>(created));

  // This thread's own value is destroyed at the unload (TearDown), not here.
  ResetDestructorLog();
  ASSERT_EQ(L.pthread_setspecific(key, AsValue(32)), 0);
  Unload();
  EXPECT_EQ(g_destroyed.calls.load(), 1);
  EXPECT_EQ(g_destroyed.sum.load(), 32);
}

// FreeLibrary gives back every key: the destructor runs for the values of
// threads that are still alive, and their threads go on.
TEST_F(ThreadLayer, KeyDestructorsRunAtFreeLibraryForLiveThreads) {
  ResetDestructorLog();
  pthread_key_t key;
  ASSERT_EQ(L.pthread_key_create(&key, LogDestructor), 0);
  const UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(release);
  constexpr int kThreads = 3;
  std::atomic<int> set{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      L.pthread_setspecific(key, AsValue(100 << t));
      ++set;
      WaitForSingleObject(release.get(), 20000);  // alive until after the unload
    });
  ASSERT_TRUE(WaitUntil([&] { return set.load() == kThreads; }));
  Unload();
  EXPECT_EQ(g_destroyed.calls.load(), kThreads);
  EXPECT_EQ(g_destroyed.sum.load(), 100 + 200 + 400);
  SetEvent(release.get());
  JoinAll(threads, "the threads alive at the unload");
  EXPECT_EQ(g_destroyed.calls.load(), kThreads) << "a destructor ran again at thread exit";
}

// pthread_key_delete runs no destructor; a key made afterwards starts empty
// in every thread; a deleted or unknown key is refused.
TEST_F(ThreadLayer, KeyDeleteRunsNoDestructor) {
  ResetDestructorLog();
  pthread_key_t key;
  ASSERT_EQ(L.pthread_key_create(&key, LogDestructor), 0);
  ASSERT_EQ(L.pthread_setspecific(key, AsValue(5)), 0);
  const UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> set{false};
  std::thread alive([&] {
    L.pthread_setspecific(key, AsValue(6));
    set = true;
    WaitForSingleObject(release.get(), 20000);
  });
  ASSERT_TRUE(WaitUntil([&] { return set.load(); }));
  ASSERT_EQ(L.pthread_key_delete(key), 0);
  EXPECT_EQ(g_destroyed.calls.load(), 0);
  EXPECT_EQ(L.pthread_key_delete(key), EINVAL);
  EXPECT_EQ(L.pthread_setspecific(key, AsValue(7)), EINVAL);
  EXPECT_EQ(L.pthread_setspecific(123456, AsValue(7)), EINVAL);
  EXPECT_EQ(L.pthread_getspecific(123456), nullptr);
  pthread_key_t again;
  ASSERT_EQ(L.pthread_key_create(&again, LogDestructor), 0);
  EXPECT_EQ(L.pthread_getspecific(again), nullptr);
  SetEvent(release.get());
  alive.join();
  EXPECT_EQ(g_destroyed.calls.load(), 0);
}

// 64 keys at once; one more returns EAGAIN and leaves its argument alone;
// a deleted key makes room again.
TEST_F(ThreadLayer, KeyLimit) {
  constexpr int kLimit = 64;
  std::vector<pthread_key_t> keys;
  pthread_key_t key = 0;
  int rc = 0;
  while (keys.size() <= kLimit && (rc = L.pthread_key_create(&key, nullptr)) == 0)
    keys.push_back(key);
  EXPECT_EQ(keys.size(), static_cast<size_t>(kLimit));
  EXPECT_EQ(rc, EAGAIN);
  pthread_key_t untouched = 0xABCDu;
  EXPECT_EQ(L.pthread_key_create(&untouched, nullptr), EAGAIN);
  EXPECT_EQ(untouched, 0xABCDu);
  for (size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(L.pthread_setspecific(keys[i], AsValue(i + 1)), 0);
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(L.pthread_getspecific(keys[i]), AsValue(i + 1));
  ASSERT_EQ(L.pthread_key_delete(keys[10]), 0);
  EXPECT_EQ(L.pthread_key_create(&key, nullptr), 0);
  EXPECT_EQ(L.pthread_getspecific(key), nullptr);
}

// ---- threads ----

struct Started {
  std::atomic<pthread_t> self{0};
  std::atomic<int> joinSelf{-1};
  HANDLE done = nullptr;
};

void* RecordSelf(void* arg) {
  auto* s = static_cast<Started*>(arg);
  s->self = L.pthread_self();
  s->joinSelf = L.pthread_join(L.pthread_self(), nullptr);
  if (s->done) SetEvent(s->done);
  return reinterpret_cast<void*>(static_cast<intptr_t>(s->self.load() & 0xFFFF) + 1);
}

// Create and join: the thread's pthread_self is the id create returned, its
// result comes back through join; join refuses itself, a second join, and a
// thread the layer did not create.
TEST_F(ThreadLayer, CreateAndJoin) {
  Started s;
  pthread_t th = 0;
  ASSERT_EQ(L.pthread_create(&th, nullptr, RecordSelf, &s), 0);
  void* result = nullptr;
  ASSERT_EQ(L.pthread_join(th, &result), 0);
  EXPECT_TRUE(L.pthread_equal(s.self.load(), th));
  EXPECT_FALSE(L.pthread_equal(th, L.pthread_self()));
  EXPECT_EQ(result, reinterpret_cast<void*>(static_cast<intptr_t>(th & 0xFFFF) + 1));
  EXPECT_EQ(s.joinSelf.load(), EDEADLK);
  EXPECT_EQ(L.pthread_join(th, nullptr), ESRCH);
  EXPECT_EQ(L.pthread_detach(th), ESRCH);
  EXPECT_EQ(L.pthread_join(L.pthread_self(), nullptr), EDEADLK);
  pthread_t foreign = 0;
  std::thread([&] { foreign = L.pthread_self(); }).join();
  EXPECT_NE(foreign, 0u);
  EXPECT_EQ(L.pthread_join(foreign, nullptr), ESRCH);
  pthread_attr_t* anyAttr = reinterpret_cast<pthread_attr_t*>(&s);
  EXPECT_EQ(L.pthread_create(&th, anyAttr, RecordSelf, &s), EINVAL);
}

// A detached thread runs to its end; it can be neither joined nor detached again.
TEST_F(ThreadLayer, DetachedThreadRunsToItsEnd) {
  const UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Started s;
  s.done = done.get();
  pthread_t th = 0;
  ASSERT_EQ(L.pthread_create(&th, nullptr, RecordSelf, &s), 0);
  ASSERT_EQ(L.pthread_detach(th), 0);
  EXPECT_EQ(WaitForSingleObject(s.done, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(s.self.load(), th);
  EXPECT_EQ(L.pthread_join(th, nullptr), ESRCH);
  EXPECT_EQ(L.pthread_detach(th), ESRCH);
}

void* WaitForEvent(void* event) {
  WaitForSingleObject(static_cast<HANDLE>(event), 20000);
  return nullptr;
}

// A detached thread keeps the library mapped until it has ended: it returns
// into the layer's code after the host's FreeLibrary.
TEST_F(ThreadLayer, DetachedThreadKeepsTheLibraryMappedUntilItEnds) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  pthread_t th = 0;
  ASSERT_EQ(L.pthread_create(&th, nullptr, WaitForEvent, go), 0);
  ASSERT_EQ(L.pthread_detach(th), 0);
  Unload();
  EXPECT_NE(GetModuleHandleW(L"thread_layer.dll"), nullptr);
  SetEvent(go);
  EXPECT_TRUE(WaitUntil([] { return GetModuleHandleW(L"thread_layer.dll") == nullptr; }))
      << "the library stayed mapped after its thread ended";
  CloseHandle(go);
}

void* Double(void* arg) { return reinterpret_cast<void*>(reinterpret_cast<intptr_t>(arg) * 2); }

// Several threads create, join and detach at once.
TEST_F(ThreadLayer, CreateJoinAndDetachFromSeveralThreads) {
  constexpr int kCreators = 4, kEach = 40;
  std::atomic<int> right{0};
  Gate gate;
  std::vector<std::thread> creators;
  for (int c = 0; c < kCreators; ++c)
    creators.emplace_back([&, c] {
      gate.Wait();
      for (int i = 0; i < kEach; ++i) {
        const intptr_t arg = c * 1000 + i;
        pthread_t th;
        if (L.pthread_create(&th, nullptr, Double, AsValue(arg)) != 0) continue;
        if (i % 2) {
          if (L.pthread_detach(th) == 0) ++right;
          continue;
        }
        void* result = nullptr;
        if (L.pthread_join(th, &result) == 0 && result == AsValue(arg * 2)) ++right;
      }
    });
  gate.OpenWhen(kCreators);
  JoinAll(creators, "the creating threads");
  EXPECT_EQ(right.load(), kCreators * kEach);
}

// ---- sched_yield, nanosleep, clocks ----

TEST_F(ThreadLayer, SchedYieldAndNanosleep) {
  EXPECT_EQ(L.sched_yield(), 0);
  timespec request{0, 150 * 1000 * 1000};
  timespec remain{9, 9};
  const int64_t start = NowMs();
  EXPECT_EQ(L.nanosleep(&request, &remain), 0);
  EXPECT_GE(NowMs() - start, 150 - 20);
  EXPECT_EQ(remain.tv_sec, 0);
  EXPECT_EQ(remain.tv_nsec, 0);
  const timespec bad[] = {{0, -1}, {0, 1000000000}, {-1, 0}};
  for (const timespec& b : bad) {
    errno = 0;
    EXPECT_EQ(L.nanosleep(&b, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_F(ThreadLayer, ClocksAgreeWithTheSystem) {
  timespec real{}, mono1{}, mono2{};
  ASSERT_EQ(L.clock_gettime(CLOCK_REALTIME, &real), 0);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const int64_t systemSec =
      static_cast<int64_t>(((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) /
                           10000000u) -
      11644473600;
  EXPECT_LE(std::abs(static_cast<int64_t>(real.tv_sec) - systemSec), 2);
  EXPECT_GE(real.tv_nsec, 0);
  EXPECT_LT(real.tv_nsec, 1000000000);
  ASSERT_EQ(L.clock_gettime(CLOCK_MONOTONIC, &mono1), 0);
  Sleep(20);
  ASSERT_EQ(L.clock_gettime(CLOCK_MONOTONIC, &mono2), 0);
  const int64_t ns = (static_cast<int64_t>(mono2.tv_sec) - mono1.tv_sec) * 1000000000 +
                     (mono2.tv_nsec - mono1.tv_nsec);
  EXPECT_GE(ns, 15 * 1000000);
  errno = 0;
  EXPECT_EQ(L.clock_gettime(static_cast<clockid_t>(77), &real), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
