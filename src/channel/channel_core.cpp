#include "channel/channel_core.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipc/transport.h"
#include "logging/smart_log.h"
#include "platform/clock.h"
#include "platform/report_thread.h"
#include "platform/thread.h"

namespace PopMgr {
namespace {

using _BaseModule::CEvent;

// A window whose class name and title are both `name`.
plat::WindowHandle FindEnd(const std::u16string& name) {
  return plat::FindTopLevelWindow(name, name);
}

// The channel cores that use each window class of this module.
struct ClassUseTable {
  _BaseModule::CMutex mutex;
  std::map<std::u16string, int> count POPMGR_GUARDED_BY(mutex);
};

ClassUseTable& ClassUsers() {
  static ClassUseTable table;
  return table;
}

int AsLogInt(uintptr_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

}  // namespace

// Everything the two ends do differently; the rest of the core serves both.
class CChannelRole {
 public:
  CChannelRole(const std::u16string& local, const std::u16string& remote,
               const std::u16string& prefix)
      : localClass(local), remoteClass(remote), stubPrefix(prefix) {}
  virtual ~CChannelRole() = default;

  // Class and title of this end's window.
  const std::u16string localClass;
  // Route 0 goes to the window of this class and title.
  const std::u16string remoteClass;
  // Route 1 goes to the window of this prefix and the stub name it carries.
  const std::u16string stubPrefix;

  // Route 0's window before the send thread's first look.
  virtual plat::WindowHandle RemoteAtInit() const = 0;
  // Whether a frame from `sender`, whose title is its class name `cls`, counts.
  virtual bool IsPeer(plat::WindowHandle sender, const std::u16string& cls) const = 0;
  // Whether the drain goes on after the quit while route 0's window lives.
  virtual bool DrainsAfterQuit() const = 0;
};

namespace {

// The stub: route 0 goes to the popup manager, looked for at once; only the
// popup manager is heard; the drain sends to it while it lives.
class StubRole final : public CChannelRole {
 public:
  StubRole(const std::u16string& popMgrClass, const std::u16string& localClass)
      : CChannelRole(localClass, popMgrClass, std::u16string()) {}
  plat::WindowHandle RemoteAtInit() const override { return FindEnd(remoteClass); }
  bool IsPeer(plat::WindowHandle sender, const std::u16string& cls) const override {
    if (cls != remoteClass) return false;
    // Any process can make a window of that class and title: only the process
    // that owns the window frames are sent to speaks for the popup manager.
    const uint32_t owner = plat::WindowProcessId(FindEnd(remoteClass));
    return owner != 0 && plat::WindowProcessId(sender) == owner;
  }
  bool DrainsAfterQuit() const override { return true; }
};

// The popup manager: route 1 goes to each stub's window; every window of the
// stub prefix is heard; the quit ends the send thread without a drain. Route
// 0 goes to its own window, which the send thread's first look finds.
class PopMgrRole final : public CChannelRole {
 public:
  PopMgrRole(const std::u16string& stubPrefix, const std::u16string& localClass)
      : CChannelRole(localClass, localClass, stubPrefix) {}
  plat::WindowHandle RemoteAtInit() const override { return plat::WindowHandle{}; }
  bool IsPeer(plat::WindowHandle, const std::u16string& cls) const override {
    return cls.compare(0, stubPrefix.size(), stubPrefix) == 0;
  }
  bool DrainsAfterQuit() const override { return false; }
};

}  // namespace

void CChannelCore::ClassUseTraits::close(const std::u16string* className) noexcept {
  ClassUseTable& users = ClassUsers();
  _BaseModule::CMutexLock lock(users.mutex);
  auto it = users.count.find(*className);
  if (it == users.count.end() || --it->second > 0) return;
  // Unregister before the entry (and the name it holds) goes.
  plat::UnregisterWindowClass(it->first);
  users.count.erase(it);
}

void CChannelCore::LocalWindowTraits::close(plat::WindowHandle window) noexcept {
  // Detach first: should the window outlive this call, its procedure finds no core.
  plat::SetWindowUserData(window, 0);
  plat::DestroyWindow(window);
}

CChannelCore::CChannelCore(const ChannelTimings& timings)
    : m_timings(timings), m_queue(timings.queueLimitBytes) {}

CChannelCore::~CChannelCore() { Shutdown(); }

bool CChannelCore::InitAsStub(const std::u16string& remoteClass, const std::u16string& localClass) {
  return Init(std::make_unique<StubRole>(remoteClass, localClass));
}

bool CChannelCore::InitAsPopMgr(const std::u16string& stubPrefix,
                                const std::u16string& localClass) {
  return Init(std::make_unique<PopMgrRole>(stubPrefix, localClass));
}

bool CChannelCore::Init(std::unique_ptr<const CChannelRole> role) {
  if (m_localWindow) return true;
  m_role = std::move(role);
  if (!CreateLocalWindow()) return false;
  POPMGR_DCHECK_CALLED_ON_VALID_THREAD(m_upThread);
  m_remoteWindow = m_role->RemoteAtInit();
  StartSendThread();
  return true;
}

bool CChannelCore::CreateLocalWindow() {
  plat::WindowHandle window;
  {
    // Two cores of one class can live at once: a fresh stub's beside a stub
    // of the same name that is still closing. The class is registered by the
    // first and unregistered by the last (a class that is not ours still
    // makes registration fail).
    ClassUseTable& users = ClassUsers();
    _BaseModule::CMutexLock lock(users.mutex);
    auto entry = users.count.emplace(m_role->localClass, 0).first;
    if (entry->second == 0 &&
        !plat::RegisterWindowClass(m_role->localClass, &CChannelCore::WindowProc)) {
      users.count.erase(entry);
      SmartLogW(u"注册窗口类失败");
      return false;
    }
    if (!m_classUse) {
      ++entry->second;
      m_classUse.reset(&entry->first);
    }
    window = plat::CreateHiddenWindow(m_role->localClass, m_role->localClass);
  }
  if (!window) {
    SmartLogW(u"创建窗口失败");
    return false;
  }
  plat::SetWindowUserData(window, reinterpret_cast<uintptr_t>(this));
  // Frames may come from processes of lower integrity; open this window only.
  plat::AllowCopyDataFromLowerIntegrity(window);
  m_localWindow.reset(window);
  return true;
}

void CChannelCore::StartSendThread() {
  if (m_sendThread.valid()) return;
  // Shutdown waits for this signal, not for the thread alone, so that it can
  // go on handling what is sent to the window meanwhile.
  m_sendEnded = plat::CreateLoopSignal();
  if (!m_sendEnded) return;  // no send thread: frames stay queued until Close discards them
  // A library thread: it holds its own reference to the library until its
  // very end, so Shutdown waits only for it to finish this code, never for
  // the system to end it.
  m_sendThread = plat::StartLibraryThread(
      [](void* core) -> uint32_t {
        static_cast<CChannelCore*>(core)->SendThreadMain();
        return 0;
      },
      this);
}

void CChannelCore::AddListener(IChannelListener* listener) {
  if (!listener) return;
  _BaseModule::CAutoLocker lock(&m_listenerLock);
  m_listeners.insert(listener);
}

void CChannelCore::RemoveListener(IChannelListener* listener) {
  _BaseModule::CAutoLocker lock(&m_listenerLock);
  m_listeners.erase(listener);
}

bool CChannelCore::PostFrame(const IPC::Message& frame) noexcept { return m_queue.Post(frame); }

void CChannelCore::Shutdown() {
  if (m_localWindow) POPMGR_DCHECK_CALLED_ON_VALID_THREAD(m_upThread);
  if (m_sendThread.valid()) {
    m_quitEvent.Set();
    // A popup manager that answers from its window procedure waits for this
    // window while the drain sends to it: keep handling what it sends (the
    // listeners drop it once the stub has stopped).
    if (m_localWindow) (void)plat::HandleSentMessagesUntil(m_sendEnded);
    (void)WaitForLibraryThreadEnd(m_sendThread, u"the channel send thread to end");
    m_sendThread.Close();
  }
  // Without a send thread nothing ended the intake yet.
  m_queue.StopAccepting();
  m_localWindow.reset();
  m_classUse.reset();
  m_queue.Discard();
  {
    _BaseModule::CAutoLocker lock(&m_listenerLock);
    m_listeners.clear();
  }
  {
    _BaseModule::CMutexLock lock(m_cacheLock);
    m_stubWindows.clear();
  }
  m_upThread.Detach();
}

// Receive path.

intptr_t CChannelCore::WindowProc(plat::WindowHandle window, uint32_t message, uintptr_t wparam,
                                  intptr_t lparam) {
  // Tools that close a program send WM_CLOSE to every top-level window; this
  // one lives until Shutdown.
  if (message == plat::kWmClose) return 0;
  if (message != plat::kWmCopyData) return plat::DefaultWindowProc(window, message, wparam, lparam);
  auto* core = reinterpret_cast<CChannelCore*>(plat::GetWindowUserData(window));
  if (!core) return 0;
  try {
    return core->OnCopyData(plat::WindowHandle{wparam}, lparam);
  } catch (...) {
    return 0;  // nothing thrown by a listener or a log line leaves the procedure
  }
}

intptr_t CChannelCore::OnCopyData(plat::WindowHandle sender, intptr_t lparam) {
  plat::CopyData block;
  const bool hasBlock = plat::CopyDataOf(lparam, &block);
  SmartLogW(u"Channle received copydata:%d", hasBlock ? AsLogInt(block.marker) : 0);
  if (!hasBlock) return 0;
  const IPC::Message view(block.data, block.size);
  if (!IPC::IsFrameBlock(block, view)) return 1;
  if (!IsExpectedPeer(sender)) {
    SmartLogW(u"Channel ignored copydata from unexpected window:%d, route=%d, type=%d",
              AsLogInt(sender.value), view.routing_id(), view.type());
    return 1;
  }

  _BaseModule::CAutoLocker lock(&m_listenerLock);
  const int route = view.routing_id();
  // A listener may add or remove listeners from its callback (the lock is
  // re-entrant): walk a snapshot and skip those removed meanwhile.
  const std::vector<IChannelListener*> listeners(m_listeners.begin(), m_listeners.end());
  for (IChannelListener* listener : listeners) {
    if (!m_listeners.count(listener) || listener->GetRouteId() != route) continue;
    SmartLogW(u"push msg to route: %d, type=%d", route, view.type());
    listener->OnChannelMessage(view);
  }
  return 1;
}

bool CChannelCore::IsExpectedPeer(plat::WindowHandle sender) const {
  if (!sender || !plat::IsWindow(sender)) return false;
  const std::u16string cls = plat::WindowClassName(sender);
  return plat::WindowTitle(sender) == cls && m_role->IsPeer(sender, cls);
}

// Send thread.

void CChannelCore::SendThreadMain() noexcept {
  try {
    // Ended by the quit or not, the rounds that follow decide.
    (void)WaitForRemoteWindow();
  } catch (...) {
    // A look that could not be logged; the rounds look again.
  }
  for (;;) {
    try {
      if (!SendRound()) break;
    } catch (...) {
      // Whatever threw lost at most the frame in hand; pause so that a
      // condition that keeps throwing does not spin.
      try {
        PauseAfterFailure();
      } catch (...) {
      }
    }
  }
  m_queue.StopAccepting();
  plat::SetLoopSignal(m_sendEnded);
}

bool CChannelCore::SendRound() {
  const int woken = CEvent::WaitAny(m_quitEvent, m_queue.ReadyEvent());
  if (woken == 0) {
    const uint32_t now = plat::TickCount();
    if (!m_quitSeen) {
      m_quitSeen = true;
      m_quitTick = now;
    } else if (now - m_quitTick >= m_timings.drainLimitMs) {
      return false;
    }
    if (!m_role->DrainsAfterQuit()) return false;
    // A popup manager that came back since the last send (a new window of
    // its class) is still a live one to drain to.
    if (!plat::IsWindow(m_remoteWindow)) m_remoteWindow = FindEnd(m_role->remoteClass);
    if (!plat::IsWindow(m_remoteWindow)) return false;
  } else if (woken != 1) {
    return false;
  }

  // While draining, an empty queue ends the thread (and the intake with it).
  CSendQueue::FramePtr frame = m_queue.Take(m_quitSeen);
  if (!frame) return !m_quitSeen;
  // While the popup manager is missing or refuses frames, try again only
  // after a pause, not as fast as retried frames come back to the queue.
  if (frame->View().type() != IPC::MSG_TYPE_NONE && !Deliver(std::move(frame))) PauseAfterFailure();
  m_queue.TakenFrameDone();
  return true;
}

bool CChannelCore::WaitUntilSent(uint32_t timeoutMs) { return m_queue.WaitUntilSent(timeoutMs); }

void CChannelCore::PauseAfterFailure() {
  if (!m_quitSeen) {
    m_quitEvent.Wait(m_timings.lookIntervalMs);
    return;
  }
  const uint32_t spent = plat::TickCount() - m_quitTick;
  if (spent >= m_timings.drainLimitMs) return;
  const uint32_t left = m_timings.drainLimitMs - spent;
  plat::SleepMs(left < m_timings.lookIntervalMs ? left : m_timings.lookIntervalMs);
}

bool CChannelCore::WaitForRemoteWindow() {
  int looks = 0;
  if (m_remoteWindow) {
    SmartLogW(u"times %d, check popmgr wnd exist.", looks);
    return true;
  }
  for (;;) {
    m_remoteWindow = FindEnd(m_role->remoteClass);
    if (!m_remoteWindow) {
      SmartLogW(u"times %d, checkcheck popmgr wnd DOES NOT exist.", looks);
      if (m_quitEvent.Wait(m_timings.lookIntervalMs)) {
        SmartLogW(u"channel send thread quit.");
        return false;
      }
    }
    ++looks;
    if (m_remoteWindow) {
      SmartLogW(u"times %d, check popmgr wnd exist.", looks);
      return true;
    }
  }
}

bool CChannelCore::Deliver(CSendQueue::FramePtr frame) {
  switch (frame->View().routing_id()) {
    case IPC::ROUTING_CONFIG_CENTER:
      return SendToPopMgr(std::move(frame));
    case IPC::ROUTING_CONFIG_CENTER_STUB:
      (void)SendToStub(frame->View());
      return true;  // dropped after its failure line if it failed
    default:
      return true;  // no other route is delivered
  }
}

bool CChannelCore::SendBlock(plat::WindowHandle target, const IPC::Message& frame) {
  return plat::SendCopyData(target, m_localWindow.get(), IPC::BlockForFrame(frame),
                            m_timings.sendTimeoutMs);
}

bool CChannelCore::SendToPopMgr(CSendQueue::FramePtr frame) {
  const IPC::Message view = frame->View();
  const uint32_t type = view.type();
  // The window found last is sent to without asking first whether it is
  // still a window: for another process's window that question is a round
  // trip to the window manager per frame, and a send to a window that is gone
  // fails at once. Only a failed send looks again.
  bool sent = false, failed = false;
  if (m_remoteWindow) {
    sent = SendBlock(m_remoteWindow, view);
    failed = !sent;
  }
  if (!sent && !plat::IsWindow(m_remoteWindow)) {
    // Gone, or never found: a replacement gets the frame at once, so that it
    // keeps its place in its producer's order.
    m_remoteWindow = FindEnd(m_role->remoteClass);
    if (plat::IsWindow(m_remoteWindow)) {
      sent = SendBlock(m_remoteWindow, view);
      failed = failed || !sent;
    }
  }
  // One line per frame whose send failed, whatever came of it; no window at
  // all is not a failed send.
  if (failed)
    SmartLogW(u"SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER, msg type=%d", type);
  if (!sent && type != IPC::MSG_TYPE_HELLO) m_queue.PutBack(std::move(frame));
  return sent;
}

bool CChannelCore::SendToStub(const IPC::Message& frame) {
  std::u16string stubName;
  IPC::PayloadReader reader(frame);
  (void)reader.NextWideString(&stubName);  // unreadable: the prefix alone
  const std::u16string target = m_role->stubPrefix + stubName;

  plat::WindowHandle window;
  bool cached = false;
  {
    _BaseModule::CMutexLock lock(m_cacheLock);
    auto it = m_stubWindows.find(target);
    if (it != m_stubWindows.end()) {
      cached = true;
      window = it->second;
    }
  }
  bool sent = false;
  if (cached && window && plat::IsWindow(window)) {
    sent = SendBlock(window, frame);
  } else {
    if (cached && window) {
      _BaseModule::CMutexLock lock(m_cacheLock);
      m_stubWindows.erase(target);
    }
    window = FindEnd(target);
    if (window && plat::IsWindow(window)) {
      {
        _BaseModule::CMutexLock lock(m_cacheLock);
        m_stubWindows[target] = window;
      }
      sent = SendBlock(window, frame);
    }
  }
  if (!sent)
    SmartLogW(u"SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER_STUB, msg type=%d",
              frame.type());
  return sent;
}

void LogShutdownWaitCut(const std::u16string& what, uint32_t waitedMs) {
  SmartLogW(u"Shutdown stopped waiting for %s after %d ms", what, static_cast<int>(waitedMs));
}

bool WaitForLibraryThreadEnd(const plat::ThreadHandle& thread, const char16_t* what) {
  const plat::ThreadWait wait = plat::WaitForThread(thread);
  if (wait == plat::ThreadWait::kFinished) LogShutdownWaitCut(what, plat::kThreadEndBoundMs);
  return wait == plat::ThreadWait::kEnded;
}

}  // namespace PopMgr
