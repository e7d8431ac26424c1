// Detached worker threads that run the library's code after their starter
// has returned. Each holds a reference to the library for as long as it runs
// and releases it as its very last act, so the host may unload the library
// at any time without pulling the code from under a running thread.
#pragma once

#include <cstdint>

namespace plat {

using ThreadRoutine = uint32_t (*)(void* arg);

// Owner of a thread handle; closing it does not affect the thread.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(uintptr_t handle, uint32_t id) : m_handle(handle), m_id(id) {}
  ThreadHandle(ThreadHandle&& other) noexcept : m_handle(other.m_handle), m_id(other.m_id) {
    other.m_handle = 0;
  }
  ThreadHandle& operator=(ThreadHandle&& other) noexcept {
    if (this != &other) {
      Close();
      m_handle = other.m_handle;
      m_id = other.m_id;
      other.m_handle = 0;
    }
    return *this;
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle() { Close(); }

  bool valid() const { return m_handle != 0; }
  uint32_t id() const { return m_id; }
  void Close();

 private:
  uintptr_t m_handle = 0;
  uint32_t m_id = 0;
};

// Starts `routine(arg)` on a new thread with the default stack size, holding
// a reference to the library until the routine has returned. An invalid
// handle when the reference or the thread could not be had; the routine
// then never runs and `arg` stays the caller's.
ThreadHandle StartLibraryThread(ThreadRoutine routine, void* arg);

}  // namespace plat
