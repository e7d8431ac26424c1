// Base class for an object that owns one thread. Run() is the thread's body;
// Stop(true) waits for the thread unless called on that thread itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace _BaseModule {

class CThread {
 public:
  CThread() = default;
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;
  // Does not stop the thread: the owner stops it first. A thread still
  // attached at this point is detached rather than terminating the process.
  virtual ~CThread();

  // Creates the thread unless one was started. False when it could not be created.
  virtual bool Start();
  virtual void Run() {}
  // Sets the stop flag; returns its previous value.
  virtual int32_t RequestStop();
  virtual void Stop(bool wait);

  bool HasThread() const { return m_thread.joinable(); }
  uint32_t ThreadId() const { return m_threadId.load(std::memory_order_acquire); }
  int32_t StopFlag() const { return m_stopFlag.load(std::memory_order_acquire); }

 private:
  static void ThreadProc(CThread* self);

  std::atomic<int32_t> m_stopFlag{1};  // 1 when no thread runs or a stop was requested
  std::thread m_thread;                // not joinable before Start and after the wait
  std::atomic<uint32_t> m_threadId{0}; // system id of the running thread, 0 when none
  std::atomic<bool> m_started{false};  // the thread published its id
};

}  // namespace _BaseModule
