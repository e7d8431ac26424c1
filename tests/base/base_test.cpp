#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/check.h"
#include "base/locker.h"
#include "base/published.h"
#include "base/singleton.h"
#include "base/thread.h"
#include "base/thread_checker.h"
#include "platform/thread.h"
#include "support/wait.h"

using namespace PopMgr;

using _BaseModule::CAutoLocker;
using _BaseModule::CCriticalSection;
using _BaseModule::CPublishedT;
using _BaseModule::CSingletonT;
using _BaseModule::CThread;
using _BaseModule::CThreadChecker;

namespace {

// The outer guard holds the section while a second thread tries to take it. That thread can set
// `got` only after the outer scope ends, which shows both that the lock excludes others and that
// leaving the inner guard did not release it early.
TEST(Locks, CriticalSectionIsReentrantAndAutoLockerReleases) {
  CCriticalSection cs;
  std::atomic<bool> got{false};
  std::thread other;
  {
    CAutoLocker outer(&cs);
    {
      CAutoLocker inner(&cs);  // the owner may take it again
      // A null section is accepted, and the guard then has nothing to lock.
      CAutoLocker none(nullptr);
    }
    other = std::thread([&] {
      CAutoLocker l(&cs);
      got = true;
    });
    // Gives the other thread time to reach the lock. If it starts late the check still passes, so
    // a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());  // still held by the outer guard
  }
  testsupport::Join(other, "the second locker");
  EXPECT_TRUE(got.load());
  EXPECT_EQ(cs.Lock(), 1);
  EXPECT_EQ(cs.Unlock(), 1);
}

// Both counters run for the whole process and are never reset, so another test that built a
// Counted would shift the exact totals expected below.
std::atomic<int> g_constructed{0};
std::atomic<int> g_destroyed{0};

class Counted : public CSingletonT<Counted> {
 public:
  Counted() {
    // Slow construction widens the window in which a racing reader could see
    // a half-built object.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    value = 42;
    g_constructed++;
  }
  virtual ~Counted() { g_destroyed++; }
  int value = 0;
};

// Each thread reads `value` right after Instance returns, so a pointer published before the
// constructor finished could show up as 0 instead of 42.
TEST(Singleton, ManyThreadsGetOneFullyBuiltInstance) {
  constexpr int kThreads = 32;
  // Sized before the threads start: each thread writes only its own element, so the vectors need
  // no lock and never reallocate.
  std::vector<Counted*> seen(kThreads, nullptr);
  std::vector<int> values(kThreads, 0);
  std::vector<std::thread> threads;
  // Holds the threads in a spin until all have been created, so that their first calls to Instance
  // overlap.
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = Counted::Instance();
      values[i] = seen[i]->value;
    });
  go = true;
  testsupport::JoinAll(threads, "the threads asking for the instance");
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(values[i], 42);
  }
  EXPECT_EQ(g_constructed.load(), 1);

  Counted::DestroyInstance();
  EXPECT_EQ(g_destroyed.load(), 1);
  Counted::DestroyInstance();  // nothing left: no second delete
  EXPECT_EQ(g_destroyed.load(), 1);
  Counted* fresh = Counted::Instance();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(g_constructed.load(), 2);
  Counted::DestroyInstance();
}

class Detached : public CSingletonT<Detached> {};

// After a successful detach the pointer belongs to the test, which deletes it itself. `first`
// stays alive until the end, so the second instance cannot reuse its address and the inequality
// check is meaningful.
TEST(Singleton, DetachedInstanceIsTheCallersAndTheNextIsNew) {
  Detached* first = Detached::Instance();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Detached::DetachInstance(first));
  EXPECT_FALSE(Detached::DetachInstance(first));  // no longer published
  Detached* second = Detached::Instance();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_FALSE(Detached::DetachInstance(first));  // leaves the new one alone
  EXPECT_EQ(Detached::Instance(), second);
  delete first;
  Detached::DestroyInstance();
}

TEST(Published, WhatAReaderLoadedOutlivesItsReplacementAndTheWithdrawal) {
  CPublishedT<const std::string> name;
  EXPECT_EQ(name.Get(), nullptr);
  const std::string* first = name.Publish(std::make_unique<const std::string>("first"));
  ASSERT_EQ(name.Get(), first);
  const std::string* second = name.Publish(std::make_unique<const std::string>("second"));
  EXPECT_EQ(name.Get(), second);
  EXPECT_EQ(name.Publish(nullptr), nullptr);  // changes nothing
  EXPECT_EQ(name.Get(), second);
  name.Withdraw();
  EXPECT_EQ(name.Get(), nullptr);
  // Both are still the holder's (ASan reports a read of a freed one).
  EXPECT_EQ(*first, "first");
  EXPECT_EQ(*second, "second");
  EXPECT_NE(name.Publish(std::make_unique<const std::string>("third")), nullptr);
  EXPECT_EQ(*name.Get(), "third");
}

// Readers that load and read while a writer keeps publishing see whole
// objects (TSan reports a publication without ordering, ASan a freed one).
TEST(Published, ReadersWithoutALockSeeWholeObjectsWhileAWriterPublishes) {
  CPublishedT<const std::string> text;
  (void)text.Publish(std::make_unique<const std::string>(8, 'a'));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string& seen = *text.Get();
        if (seen.size() != 8 || seen.find_first_not_of(seen[0]) != std::string::npos) ++torn;
      }
    });
  }
  for (int i = 1; i <= 300; ++i)
    (void)text.Publish(std::make_unique<const std::string>(8, static_cast<char>('a' + i % 26)));
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(*text.Get(), std::string(8, static_cast<char>('a' + 300 % 26)));
}

// Records what a thread sees of itself and then stays in Run until Release, so a test can examine
// it while it is running. The wait ends after 10 seconds in case a test never gets as far as
// Release.
class Worker : public CThread {
 public:
  void Run() override {
    ranOn = plat::CurrentThreadId();
    idDuringRun = ThreadId();
    // Stored last of the three: a test that sees a value other than -1 knows the thread ids are
    // recorded too.
    flagDuringRun = StopFlag();
    if (stopSelf) {
      Stop(true);  // must return at once on its own thread
      selfStopReturned = true;
    }
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is tested before waiting, so a Release that came earlier is not lost.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  std::atomic<uint32_t> ranOn{0}, idDuringRun{0};
  std::atomic<int32_t> flagDuringRun{-1};
  // A plain bool that Run reads without a lock, so it must be set before Start.
  bool stopSelf = false;
  std::atomic<bool> selfStopReturned{false};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
};

// Follows the stop flag through a whole run: 1 before Start, 0 during Run, and 1 again after Stop.
TEST(Thread, StartRunStopWaits) {
  Worker w;
  EXPECT_EQ(w.StopFlag(), 1);
  EXPECT_EQ(w.ThreadId(), 0u);
  ASSERT_TRUE(w.Start());
  EXPECT_NE(w.ThreadId(), 0u);
  EXPECT_TRUE(w.Start());  // second Start starts nothing
  // Run has read the flag.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.flagDuringRun.load() != -1; }));
  // Must precede Stop(true), which waits for Run to end; otherwise Run would sit out its 10-second
  // limit.
  w.Release();
  w.Stop(true);
  EXPECT_FALSE(w.HasThread());
  EXPECT_EQ(w.ranOn.load(), w.idDuringRun.load());
  EXPECT_EQ(w.flagDuringRun.load(), 0);
  EXPECT_EQ(w.StopFlag(), 1);
  EXPECT_EQ(w.ThreadId(), 0u);
}

// A thread that waited for its own end would never finish, so Stop(true) inside Run has to return
// without waiting. The later Stop(true) from the test's thread does wait, which makes
// selfStopReturned final when it is read.
TEST(Thread, StopTrueOnOwnThreadReturnsAtOnce) {
  Worker w;
  w.stopSelf = true;
  ASSERT_TRUE(w.Start());
  w.Release();
  w.Stop(true);
  EXPECT_TRUE(w.selfStopReturned.load());
}

TEST(Thread, RequestStopReturnsPreviousFlag) {
  Worker w;
  ASSERT_TRUE(w.Start());
  // Makes sure Run has seen the flag as 0 before the requests below change it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.flagDuringRun.load() != -1; }));
  // The first request finds 0 and leaves 1, which the second one finds. Run does not watch the
  // flag, so Release is still needed to end it.
  EXPECT_EQ(w.RequestStop(), 0);
  EXPECT_EQ(w.RequestStop(), 1);
  w.Release();
  w.Stop(true);
}

// Whether the calling thread passes, asked from a thread of its own.
bool PassesOnNewThread(const CThreadChecker& checker) {
  bool valid = false;
  // The join comes before `valid` is read, so a plain bool is enough.
  std::thread([&] { valid = checker.CalledOnValidThread(); }).join();
  return valid;
}

TEST(ThreadChecker, BindsToTheFirstCallerUntilDetached) {
  CThreadChecker checker;
  EXPECT_TRUE(checker.CalledOnValidThread());  // binds this thread
  EXPECT_FALSE(PassesOnNewThread(checker));
  EXPECT_TRUE(checker.CalledOnValidThread());

  // The next caller binds it; it stays alive while asked, as an ended
  // thread's id may be given to a new one.
  checker.Detach();
  // `bound` tells the test that the binder has claimed the checker; `done` keeps the binder alive
  // while other threads are refused.
  std::promise<void> bound, done;
  std::thread binder([&] {
    EXPECT_TRUE(checker.CalledOnValidThread());
    bound.set_value();
    done.get_future().wait();
  });
  bound.get_future().wait();
  EXPECT_FALSE(checker.CalledOnValidThread());
  EXPECT_FALSE(PassesOnNewThread(checker));
  // Must come before the join, as the binder waits for it.
  done.set_value();
  binder.join();

  CThreadChecker fresh;
  EXPECT_TRUE(PassesOnNewThread(fresh));  // unbound: any first caller binds it
  // The helper thread has ended but the checker remains bound to it, so this thread is refused.
  EXPECT_FALSE(fresh.CalledOnValidThread());
}

// The increment inside the condition counts evaluations. With NDEBUG defined it does not happen at
// all, so a condition must not contain work the program depends on.
TEST(Check, EvaluatedOnlyInDebugBuilds) {
  int evaluated = 0;
  POPMGR_DCHECK(++evaluated > 0);
#ifdef NDEBUG
  EXPECT_EQ(evaluated, 0);
#else
  EXPECT_EQ(evaluated, 1);
#endif
}

#if !defined(NDEBUG) && GTEST_HAS_DEATH_TEST
TEST(CheckDeathTest, FailedCheckAbortsWithTheCondition) {
  // This style runs the test afresh in a new process instead of continuing in a forked copy, which
  // suits statements that start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression, so the plus signs are escaped.
  EXPECT_DEATH(POPMGR_DCHECK(1 + 1 == 3), "check failed: 1 \\+ 1 == 3");
  CThreadChecker checker;
  // The helper thread's check passes and binds the checker; the second check then fails on the
  // calling thread. All this happens in the child process, so the parent's checker stays unbound.
  EXPECT_DEATH(std::thread([&] { POPMGR_DCHECK_CALLED_ON_VALID_THREAD(checker); }).join();
               POPMGR_DCHECK_CALLED_ON_VALID_THREAD(checker),
               "check failed: \\(checker\\).CalledOnValidThread\\(\\)");
}
#endif

}  // namespace
