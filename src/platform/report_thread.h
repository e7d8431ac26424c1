// Library threads: threads that run the library's code after their starter
// has returned (the statistics reports, the stub's working thread). Each
// holds a reference to the library for as long as it runs and releases it as
// its very last act, so the host may unload the library at any time without
// pulling the code from under a running thread. The handle can be waited for
// or closed at once (the thread runs on).
//
// A thread ends in two steps: it finishes the library's code (its routine has
// returned), then the system releases its reference and ends it. A waiter
// sees both: once the thread has ended the library may be unmapped at once.
#pragma once

#include <cstdint>

#include "platform/unique_resource.h"

namespace PopMgr::plat {

using ThreadRoutine = uint32_t (*)(void* arg);

struct ThreadHandleTraits : OpaqueHandleTraits {
  static void close(uintptr_t thread) noexcept;  // CloseHandle
};

// Owner of a thread's handle and of the event it sets once it has finished
// the library's code; closing them does not affect the thread. Move-only.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(uintptr_t handle, uintptr_t finished, uint32_t id)
      : m_handle(handle), m_finished(finished), m_id(id) {}

  bool valid() const { return m_handle.valid(); }
  uintptr_t value() const { return m_handle.get(); }
  uintptr_t finished() const { return m_finished.get(); }
  uint32_t id() const { return m_id; }
  void Close() {
    m_handle.reset();
    m_finished.reset();
  }

 private:
  UniqueResource<ThreadHandleTraits> m_handle;
  UniqueResource<ThreadHandleTraits> m_finished;
  uint32_t m_id = 0;
};

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// How long a waiter gives the system to end a thread that has finished the
// library's code. It takes 1-2 ms; a system that does not end it in a second
// will not soon (the waiter holds the loader lock, which the exit needs, or
// Wine stalls in the exit after a failed large receive). The thread's
// reference then keeps the library mapped until the exit is through.
constexpr uint32_t kThreadEndBoundMs = 1000;

enum class ThreadWait {
  kEnded,     // the system has ended the thread
  kFinished,  // it finished the library's code, but was not ended within the bound
  kTimedOut,  // not finished within the time-out, or the handle is invalid
};

// Starts `routine(arg)` on a new thread with the default stack size, holding
// a reference to the library until the routine has returned. An invalid
// handle when the reference or the thread could not be had; the routine
// then never runs and `arg` stays the caller's.
// The handle's id is the thread's system id (CurrentThreadId on it).
// Returns once the thread has begun (or after kThreadEndBoundMs, when the
// system does not let it begin: the caller or another thread holds the
// loader lock).
[[nodiscard]] ThreadHandle StartLibraryThread(ThreadRoutine routine, void* arg);

// Waits up to `timeoutMs` until the thread of a valid handle has finished the
// library's code, then up to `endBoundMs` more until the system has ended it.
// A thread that the system ended first (at process exit, every other thread
// is ended before the libraries are told) ends the wait at once.
[[nodiscard]] ThreadWait WaitForThread(const ThreadHandle& thread,
                                       uint32_t timeoutMs = kWaitForever,
                                       uint32_t endBoundMs = kThreadEndBoundMs);

}  // namespace PopMgr::plat
