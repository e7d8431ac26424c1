#include "base/thread.h"

#include <thread>

#include "platform/thread.h"

namespace _BaseModule {

CThread::~CThread() = default;

bool CThread::Start() {
  if (m_thread.valid()) return true;
  m_started.store(false, std::memory_order_release);
  PopMgr::plat::ThreadHandle thread = PopMgr::plat::StartLibraryThread(&CThread::ThreadProc, this);
  if (!thread.valid()) return false;
  // The id is published by the thread itself, and cleared by it at its end:
  // once Start returns ThreadId() is valid, and never names an ended thread.
  while (!m_started.load(std::memory_order_acquire)) std::this_thread::yield();
  m_thread = std::move(thread);
  return true;
}

uint32_t CThread::ThreadProc(void* param) {
  auto* self = static_cast<CThread*>(param);
  self->m_threadId.store(PopMgr::plat::CurrentThreadId(), std::memory_order_release);
  self->m_started.store(true, std::memory_order_release);
  PopMgr::plat::InitComApartment();
  self->m_stopFlag.store(kRunning, std::memory_order_release);
  try {
    self->Run();
  } catch (...) {
    // Nothing leaves the thread; the object's owner still finds it ended.
  }
  PopMgr::plat::UninitCom();
  self->m_threadId.store(0, std::memory_order_release);
  self->m_stopFlag.store(kStopped, std::memory_order_release);
  self->OnThreadEnd();
  return 1;
}

int32_t CThread::RequestStop() { return m_stopFlag.exchange(kStopped, std::memory_order_acq_rel); }

void CThread::Stop(bool wait) {
  RequestStop();
  // A thread cannot wait for itself. The id, not m_thread, is compared: the
  // thread may run before Start has finished storing m_thread.
  if (m_threadId.load(std::memory_order_acquire) == PopMgr::plat::CurrentThreadId()) return;
  if (!wait || !m_thread.valid()) return;
  // Bounded once the thread has finished the library's code.
  (void)PopMgr::plat::WaitForThread(m_thread);
  m_thread.Close();
}

PopMgr::plat::ThreadHandle CThread::TakeThreadHandle() { return std::move(m_thread); }

}  // namespace _BaseModule
