// Library threads: threads that run the library's code after their starter
// has returned (the statistics reports, the stub's working thread). Each
// holds a reference to the library for as long as it runs and releases it as
// its very last act, so the host may unload the library at any time without
// pulling the code from under a running thread. The handle can be waited for
// or closed at once (the thread runs on).
#pragma once

#include <cstdint>

#include "platform/unique_resource.h"

namespace PopMgr::plat {

using ThreadRoutine = uint32_t (*)(void* arg);

struct ThreadHandleTraits : OpaqueHandleTraits {
  static void close(uintptr_t thread) noexcept;  // CloseHandle
};

// Owner of a thread handle; closing it does not affect the thread. Move-only.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(uintptr_t handle, uint32_t id) : m_handle(handle), m_id(id) {}

  bool valid() const { return m_handle.valid(); }
  uintptr_t value() const { return m_handle.get(); }
  uint32_t id() const { return m_id; }
  void Close() { m_handle.reset(); }

 private:
  UniqueResource<ThreadHandleTraits> m_handle;
  uint32_t m_id = 0;
};

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// Starts `routine(arg)` on a new thread with the default stack size, holding
// a reference to the library until the routine has returned. An invalid
// handle when the reference or the thread could not be had; the routine
// then never runs and `arg` stays the caller's.
// The handle's id is the thread's system id (CurrentThreadId on it).
[[nodiscard]] ThreadHandle StartLibraryThread(ThreadRoutine routine, void* arg);

// Waits until the thread of a valid handle has finished the library's code:
// all that is left is the system's, releasing its reference and ending the
// thread (which keeps the library mapped until then). False when `timeoutMs`
// passed first or the handle is invalid.
bool WaitForThread(const ThreadHandle& thread, uint32_t timeoutMs = kWaitForever);

}  // namespace PopMgr::plat
