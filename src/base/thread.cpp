#include "base/thread.h"

#include <system_error>

#include "platform/thread.h"

namespace _BaseModule {

CThread::~CThread() {
  if (m_thread.joinable()) m_thread.detach();
}

bool CThread::Start() {
  if (m_thread.joinable()) return true;
  m_started.store(false, std::memory_order_release);
  try {
    m_thread = std::thread(&CThread::ThreadProc, this);
  } catch (const std::system_error&) {
    return false;
  }
  // The system id is published by the thread itself; wait for it so that
  // ThreadId() is valid as soon as Start returns, as a thread handle would be.
  while (!m_started.load(std::memory_order_acquire)) std::this_thread::yield();
  return true;
}

void CThread::ThreadProc(CThread* self) {
  self->m_threadId.store(plat::CurrentThreadId(), std::memory_order_release);
  self->m_started.store(true, std::memory_order_release);
  plat::InitComApartment();
  self->m_stopFlag.store(0, std::memory_order_release);
  self->Run();
  plat::UninitCom();
  self->m_threadId.store(0, std::memory_order_release);
  self->m_stopFlag.store(1, std::memory_order_release);
}

int32_t CThread::RequestStop() { return m_stopFlag.exchange(1, std::memory_order_acq_rel); }

void CThread::Stop(bool wait) {
  RequestStop();
  // A thread cannot wait for itself. The id, not m_thread, is compared: the
  // thread may run before Start has finished storing m_thread.
  if (m_threadId.load(std::memory_order_acquire) == plat::CurrentThreadId()) return;
  if (!wait) return;
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace _BaseModule
