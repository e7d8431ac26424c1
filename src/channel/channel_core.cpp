#include "channel/channel_core.h"

#include <new>
#include <string>
#include <utility>
#include <cstring>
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

std::u16string DecimalText(int64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

void LogRefusalStart(size_t queuedBytes) {
  SmartLogW(u"Channel send queue is full (%d bytes queued), refusing frames until it drains",
            AsLogInt(queuedBytes));
}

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

CChannelCore::CChannelCore(const ChannelTimings& timings) : m_timings(timings) {}

CChannelCore::~CChannelCore() { Shutdown(); }

bool CChannelCore::InitAsStub(const std::u16string& remoteClass,
                              const std::u16string& localClass) {
  if (m_localWindow) return true;
  m_localClass = localClass;
  if (!remoteClass.empty()) m_remoteClass = remoteClass;
  m_role = Role::kStub;
  if (!CreateLocalWindow()) return false;
  POPMGR_DCHECK_CALLED_ON_VALID_THREAD(m_upThread);
  m_remoteWindow = FindEnd(m_remoteClass);
  StartSendThread();
  return true;
}

bool CChannelCore::InitAsPopMgr(const std::u16string& stubPrefix,
                                const std::u16string& localClass) {
  if (m_localWindow) return true;
  m_role = Role::kPopMgr;
  m_localClass = localClass;
  m_remoteStubPrefix = stubPrefix;
  m_remoteClass = localClass;
  if (!CreateLocalWindow()) return false;
  POPMGR_DCHECK_CALLED_ON_VALID_THREAD(m_upThread);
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
    auto entry = users.count.emplace(m_localClass, 0).first;
    if (entry->second == 0 &&
        !plat::RegisterWindowClass(m_localClass, &CChannelCore::WindowProc)) {
      users.count.erase(entry);
      SmartLogW(u"注册窗口类失败");
      return false;
    }
    if (!m_classUse) {
      ++entry->second;
      m_classUse.reset(&entry->first);
    }
    window = plat::CreateHiddenWindow(m_localClass, m_localClass);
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

void CChannelCore::FrameDeleter::operator()(QueuedFrame* frame) const {
  frame->~QueuedFrame();
  ::operator delete(frame);
}

CChannelCore::FramePtr CChannelCore::CopyFrame(const IPC::Message& frame) noexcept {
  const size_t size = frame.size();
  if (size > UINT32_MAX - sizeof(QueuedFrame)) return nullptr;
  void* block = ::operator new(sizeof(QueuedFrame) + size, std::nothrow);
  if (!block) return nullptr;
  FramePtr copy(new (block) QueuedFrame);
  copy->size = static_cast<uint32_t>(size);
  if (size) std::memcpy(copy->bytes(), frame.data(), size);
  return copy;
}

void CChannelCore::FrameQueue::PushBack(FramePtr frame) {
  QueuedFrame* f = frame.release();
  f->next = nullptr;
  m_bytes += f->cost();
  if (m_tail)
    m_tail->next = f;
  else
    m_head = f;
  m_tail = f;
}

CChannelCore::FramePtr CChannelCore::FrameQueue::PopFront() {
  QueuedFrame* f = m_head;
  if (!f) return nullptr;
  m_head = f->next;
  if (!m_head) m_tail = nullptr;
  f->next = nullptr;
  m_bytes -= f->cost();
  return FramePtr(f);
}

void CChannelCore::FrameQueue::MoveTo(FrameQueue* other) {
  other->Clear();
  std::swap(m_head, other->m_head);
  std::swap(m_tail, other->m_tail);
  std::swap(m_bytes, other->m_bytes);
}

void CChannelCore::FrameQueue::Clear() {
  while (FramePtr frame = PopFront()) {
  }
}

bool CChannelCore::PostFrame(const IPC::Message& frame) noexcept {
  // An invalid frame (its block could not be allocated) has no header either.
  if (!frame.has_header()) return false;
  FramePtr copy = CopyFrame(frame);
  if (!copy) return false;  // never a truncated frame
  const size_t cost = copy->cost();
  bool accepted = false, wasEmpty = false, firstRefusal = false;
  uint32_t refusedBefore = 0;
  size_t queuedBytes = 0;
  {
    _BaseModule::CMutexLock lock(m_queueLock);
    if (!m_accepting) return false;
    queuedBytes = m_queue.bytes();
    if (queuedBytes + cost > m_timings.queueLimitBytes) {
      firstRefusal = ++m_refused == 1;
    } else {
      accepted = true;
      refusedBefore = m_refused;
      m_refused = 0;
      wasEmpty = m_queue.empty();
      m_queue.PushBack(std::move(copy));
      m_sentEvent.Reset();
    }
  }
  // The send thread sets the event again while frames remain after it took
  // one, so only a frame that finds the queue empty has to wake it.
  if (wasEmpty) m_queueEvent.Set();
  try {
    // One line when the refusals start and one with their count when they end.
    if (firstRefusal) LogRefusalStart(queuedBytes);
    if (refusedBefore)
      SmartLogW(u"Channel send queue accepts frames again, %d refused while it was full",
                AsLogInt(refusedBefore));
  } catch (...) {
    // The frame's fate is decided; a log line that cannot be written is lost.
  }
  return accepted;
}

void CChannelCore::Shutdown() {
  if (m_localWindow) POPMGR_DCHECK_CALLED_ON_VALID_THREAD(m_upThread);
  if (m_sendThread.valid()) {
    m_quitEvent.Set();
    // A popup manager that answers from its window procedure waits for this
    // window while the drain sends to it: keep handling what it sends (the
    // listeners drop it once the stub has stopped).
    if (m_localWindow) (void)plat::HandleSentMessagesUntil(m_sendEnded);
    (void)plat::WaitForThread(m_sendThread);
    m_sendThread.Close();
  }
  // Without a send thread nothing ended the intake yet.
  StopAccepting();
  m_localWindow.reset();
  m_classUse.reset();
  DiscardQueue();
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

void CChannelCore::StopAccepting() {
  uint32_t refused;
  {
    _BaseModule::CMutexLock lock(m_queueLock);
    m_accepting = false;
    refused = m_refused;
    m_refused = 0;
  }
  // Refusals that no accepted frame has counted yet.
  try {
    if (refused)
      SmartLogW(u"Channel send queue refused %d frames while it was full", AsLogInt(refused));
  } catch (...) {
  }
}

void CChannelCore::DiscardQueue() {
  FrameQueue discarded;
  {
    _BaseModule::CMutexLock lock(m_queueLock);
    m_queue.MoveTo(&discarded);
  }
  if (discarded.empty()) return;
  try {
    std::map<std::pair<int32_t, uint32_t>, uint32_t> counts;  // (route, type) -> frames
    uint32_t total = 0;
    while (FramePtr frame = discarded.PopFront()) {
      const IPC::Message view = frame->View();
      ++counts[{view.routing_id(), view.type()}];
      ++total;
    }
    std::u16string detail;
    for (const auto& [key, n] : counts) {
      if (!detail.empty()) detail += u", ";
      detail += u"route " + DecimalText(key.first) + u" type " + DecimalText(key.second) +
                u" x " + DecimalText(n);
    }
    SmartLogW(u"Channel discarded %d queued frames at shutdown: %s", AsLogInt(total), detail);
  } catch (...) {
    // Out of memory for the line: the frames go all the same.
  }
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
  if (block.marker != IPC::kFrameMarker) return 1;

  const IPC::Message view(block.data, block.size);
  if (!view.has_header()) return 1;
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
  if (plat::WindowTitle(sender) != cls) return false;
  if (m_role == Role::kPopMgr)
    return cls.compare(0, m_remoteStubPrefix.size(), m_remoteStubPrefix) == 0;
  if (cls != m_remoteClass) return false;
  // Any process can make a window of that class and title: only the process
  // that owns the window frames are sent to speaks for the popup manager.
  const uint32_t owner = plat::WindowProcessId(FindEnd(m_remoteClass));
  return owner != 0 && plat::WindowProcessId(sender) == owner;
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
  StopAccepting();
  m_sentEvent.Set();  // nothing more will be sent
  plat::SetLoopSignal(m_sendEnded);
}

bool CChannelCore::SendRound() {
  const int woken = CEvent::WaitAny(m_quitEvent, m_queueEvent);
  if (woken == 0) {
    const uint32_t now = plat::TickCount();
    if (!m_quitSeen) {
      m_quitSeen = true;
      m_quitTick = now;
    } else if (now - m_quitTick >= m_timings.drainLimitMs) {
      return false;
    }
    if (m_role == Role::kPopMgr) return false;
    // A popup manager that came back since the last send (a new window of
    // its class) is still a live one to drain to.
    if (!plat::IsWindow(m_remoteWindow)) m_remoteWindow = FindEnd(m_remoteClass);
    if (!plat::IsWindow(m_remoteWindow)) return false;
  } else if (woken != 1) {
    return false;
  }

  FramePtr frame;
  {
    _BaseModule::CMutexLock lock(m_queueLock);
    frame = m_queue.PopFront();
    // While draining, an empty queue ends the thread; the intake ends in the
    // same step, so no frame is accepted after the last look.
    if (!frame && m_quitSeen) {
      m_accepting = false;
      return false;
    }
    if (!m_queue.empty()) m_queueEvent.Set();
  }
  if (frame && frame->View().type() != IPC::MSG_TYPE_NONE) {
    // While the popup manager is missing or refuses frames, try again only
    // after a pause, not as fast as retried frames come back to the queue.
    if (!Deliver(std::move(frame))) PauseAfterFailure();
  }
  _BaseModule::CMutexLock lock(m_queueLock);
  if (m_queue.empty()) m_sentEvent.Set();
  return true;
}

bool CChannelCore::WaitUntilSent(uint32_t timeoutMs) { return m_sentEvent.Wait(timeoutMs); }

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
    m_remoteWindow = FindEnd(m_remoteClass);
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

void CChannelCore::Requeue(FramePtr frame) {
  {
    // Already accepted once: the bound does not apply, and nothing is allocated.
    _BaseModule::CMutexLock lock(m_queueLock);
    m_queue.PushBack(std::move(frame));
  }
  m_queueEvent.Set();
}

bool CChannelCore::Deliver(FramePtr frame) {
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
  plat::CopyData block;
  block.marker = IPC::kFrameMarker;
  block.data = frame.data();
  block.size = static_cast<uint32_t>(frame.size());
  return plat::SendCopyData(target, m_localWindow.get(), block, m_timings.sendTimeoutMs);
}

bool CChannelCore::SendToPopMgr(FramePtr frame) {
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
    m_remoteWindow = FindEnd(m_remoteClass);
    if (plat::IsWindow(m_remoteWindow)) {
      sent = SendBlock(m_remoteWindow, view);
      failed = failed || !sent;
    }
  }
  // One line per frame whose send failed, whatever came of it; no window at
  // all is not a failed send.
  if (failed)
    SmartLogW(u"SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER, msg type=%d", type);
  if (!sent && type != IPC::MSG_TYPE_HELLO) Requeue(std::move(frame));
  return sent;
}

bool CChannelCore::SendToStub(const IPC::Message& frame) {
  std::u16string stubName;
  IPC::PayloadReader reader(frame);
  (void)reader.NextWideString(&stubName);  // unreadable: the prefix alone
  const std::u16string target = m_remoteStubPrefix + stubName;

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

}  // namespace PopMgr
