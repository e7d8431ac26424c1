// The process-wide stub object behind GetPopMgr: it owns the client registry
// and the working thread, which owns the channel's window, pumps its messages
// and so delivers every incoming event.
//
// GetPopMgr counts one use and creates the stub on first use; the UninitStub
// that balances the last GetPopMgr shuts it down and deletes it. g_StubLock
// serialises GetPopMgr, InitStub and UninitStub and is taken before the
// singleton's own lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "PopMgr/IPopMgr.h"
#include "base/event.h"
#include "base/locker.h"
#include "base/singleton.h"
#include "base/thread.h"
#include "registry/client_mgr.h"

namespace PopMgr {

extern _BaseModule::CCriticalSection g_StubLock;
// GetPopMgr calls not yet balanced by UninitStub; under g_StubLock.
extern int32_t g_StubUseCount;

class CPopMgrStub : public IPopMgr,
                    public _BaseModule::CThread,
                    public _BaseModule::CSingletonT<CPopMgrStub> {
 public:
  CPopMgrStub();
  CPopMgrStub(const CPopMgrStub&) = delete;
  CPopMgrStub& operator=(const CPopMgrStub&) = delete;
  // The working thread has ended (or never ran) by now.
  ~CPopMgrStub() override;

  // The stub belongs to the library: the host's destructor slot does nothing.
  void* POPMGR_THISCALL DestructorSlot(unsigned int flags) override;
  int POPMGR_THISCALL InitStub(const PopMgrWChar* name) override;
  int POPMGR_THISCALL RegisterClient(IPopMgrClient* client, const PopMgrWChar* groupId,
                                     int priority, unsigned int intervalTime,
                                     const PopMgrWChar* exe, const PopMgrWChar* cmd,
                                     int lowLevel) override;
  int POPMGR_THISCALL RegisterClientPb(IPopMgrClient* client, const char* data,
                                       int length) override;
  void POPMGR_THISCALL DelClient(IPopMgrClient* client) override;
  int POPMGR_THISCALL SendHello(IPopMgrClient* client) override;
  int POPMGR_THISCALL PostEventPb(IPopMgrClient* client, const char* data, int length) override;
  int POPMGR_THISCALL PostEvent(IPopMgrClient* client, unsigned long event) override;
  void POPMGR_THISCALL UninitStub() override;

  // The working thread's body: channel up, message loop, channel down.
  void Run() override;

  CClientMgr& ClientMgr() { return m_clientMgr; }
  bool IsInitialized() const { return m_initialized.load(std::memory_order_acquire) != 0; }

  // Under g_StubLock, from GetPopMgr: finishes the shutdown of a stub whose
  // last UninitStub ran on its own working thread, so that a fresh stub can
  // be handed out. Nothing happens on that working thread itself.
  static void FinishDeferredShutdown();

 private:
  // Stops the working thread and deletes the stub; under g_StubLock, never
  // on the working thread.
  void ShutDown();
  bool OnWorkingThread() const;

  CClientMgr m_clientMgr;
  std::atomic<int32_t> m_initialized{0};  // 1 once InitStub succeeded, for good
  _BaseModule::CEvent m_startEvent{_BaseModule::CEvent::kManualReset};
};

}  // namespace PopMgr
