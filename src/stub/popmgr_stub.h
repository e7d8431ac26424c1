// The process-wide stub object behind GetPopMgr: it owns the client registry
// and the working thread, which owns the channel's window, pumps its messages
// and so delivers every incoming event.
//
// GetPopMgr counts one use and creates the stub on first use; the UninitStub
// that balances the last GetPopMgr shuts it down. g_StubLock serialises
// GetPopMgr, InitStub and UninitStub, is taken before the singletons' own
// locks, and is never held while waiting for the working thread.
//
// Shutdown, on whatever thread the last UninitStub runs: under g_StubLock,
// callbacks stop, the stub and its channel are unpublished (the next
// GetPopMgr makes a fresh stub with a channel of its own) and the working
// thread is told to quit. Off the working thread, UninitStub then waits
// for that thread's end. The working thread closes the channel and, as the
// stub's last owner, deletes it; it holds its own reference to the library
// until its very end.
#pragma once

#include <atomic>
#include <cstdint>

#include "PopMgr/IPopMgr.h"
#include "base/event.h"
#include "base/locker.h"
#include "base/singleton.h"
#include "base/thread.h"
#include "channel/channel.h"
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
  // The working thread has ended (or never ran) by now. Deletes the channel.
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

 protected:
  // The working thread's last act: it gives up its share of the stub.
  void OnThreadEnd() override;

 private:
  int DoInitStub(const PopMgrWChar* name);
  // Under g_StubLock; the stub may be gone when it returns. The handle of a
  // working thread to wait for (outside the lock), if there is one.
  plat::ThreadHandle ShutDown();
  void PumpMessages();
  bool OnWorkingThread() const;
  // The stub has two owners while its working thread runs: the host's side
  // (until the shutdown) and the thread. The last one to let go deletes it.
  void ReleaseOwner();

  // The channel this stub's registry sends through; null when it could not
  // be made. Made before the registry, which is handed it.
  CChannel* const m_channel;
  CClientMgr m_clientMgr;
  std::atomic<int32_t> m_initialized{0};  // 1 once InitStub succeeded, for good
  _BaseModule::CEvent m_startEvent{_BaseModule::CEvent::kManualReset};
  std::atomic<int32_t> m_owners{1};
  // Set before the shutdown posts WM_QUIT: any other quit (posted to the
  // window or the thread from outside) does not end the loop.
  std::atomic<bool> m_quitRequested{false};
  bool m_announced = false;  // the start line and the run report were made; under g_StubLock
};

}  // namespace PopMgr
