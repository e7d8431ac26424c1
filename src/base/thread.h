// Base class for an object that owns one thread. Run() is the thread's body;
// Stop(true) waits for the thread unless called on that thread itself.
//
// The thread is a library thread (platform/report_thread.h): it holds its own
// reference to the library while it runs, so it may outlive every call of the
// host. OnThreadEnd is its last act on the object; an object that deletes
// itself there is never touched by the thread again.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/report_thread.h"

namespace _BaseModule {

class CThread {
 public:
  CThread() = default;
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;
  // Does not stop the thread: the owner stops it first. A handle still held
  // is closed; the thread runs on.
  virtual ~CThread();

  // Values of the stop flag.
  enum StopFlagValue : int32_t { kRunning = 0, kStopped = 1 };

  // Creates the thread unless one was started. False when it could not be created.
  [[nodiscard]] virtual bool Start();
  virtual void Run() {}
  // Sets the stop flag; returns its previous value.
  virtual int32_t RequestStop();
  virtual void Stop(bool wait);

  bool HasThread() const { return m_thread.valid(); }
  uint32_t ThreadId() const { return m_threadId.load(std::memory_order_acquire); }
  int32_t StopFlag() const { return m_stopFlag.load(std::memory_order_acquire); }

 protected:
  // Called on the thread after Run has returned and the id was cleared.
  virtual void OnThreadEnd() {}
  // Hands the thread's handle to the caller, who may wait for it after the
  // object is gone.
  PopMgr::plat::ThreadHandle TakeThreadHandle();

 private:
  static uint32_t ThreadProc(void* self);

  // kStopped when no thread runs or a stop was requested.
  std::atomic<int32_t> m_stopFlag{kStopped};
  PopMgr::plat::ThreadHandle m_thread;  // invalid before Start and after the wait
  std::atomic<uint32_t> m_threadId{0};  // system id of the running thread, 0 when none
  std::atomic<bool> m_started{false};   // the thread published its id
};

}  // namespace _BaseModule
