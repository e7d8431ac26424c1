#include "channel/channel_core.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "ipc/transport.h"
#include "logging/smart_log.h"

namespace PopMgr {
namespace {

using _BaseModule::CEvent;

// A 32-bit millisecond tick that wraps, as GetTickCount does.
uint32_t TickMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A window whose class name and title are both `name`.
plat::WindowHandle FindEnd(const std::u16string& name) {
  return plat::FindTopLevelWindow(name, name);
}

// The channel cores that use each window class of this module.
struct ClassUseTable {
  std::mutex mutex;
  std::map<std::u16string, int> count;
};

ClassUseTable& ClassUsers() {
  static ClassUseTable table;
  return table;
}

int AsLogInt(uintptr_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

}  // namespace

CChannelCore::CChannelCore(const ChannelTimings& timings) : m_timings(timings) {}

CChannelCore::~CChannelCore() { Shutdown(); }

bool CChannelCore::InitAsStub(const std::u16string& remoteClass,
                              const std::u16string& localClass) {
  if (m_localWindow) return true;
  m_localClass = localClass;
  if (!remoteClass.empty()) m_remoteClass = remoteClass;
  m_role = 1;
  if (!CreateLocalWindow()) return false;
  m_remoteWindow = FindEnd(m_remoteClass);
  StartSendThread();
  return true;
}

bool CChannelCore::InitAsPopMgr(const std::u16string& stubPrefix,
                                const std::u16string& localClass) {
  if (m_localWindow) return true;
  m_role = 0;
  m_localClass = localClass;
  m_remoteStubPrefix = stubPrefix;
  m_remoteClass = localClass;
  if (!CreateLocalWindow()) return false;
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
    std::lock_guard<std::mutex> lock(ClassUsers().mutex);
    int& users = ClassUsers().count[m_localClass];
    if (users == 0 && !plat::RegisterWindowClass(m_localClass, &CChannelCore::WindowProc)) {
      ClassUsers().count.erase(m_localClass);
      SmartLogW(u"注册窗口类失败");
      return false;
    }
    if (!m_classRegistered) ++users;
    m_classRegistered = true;
    window = plat::CreateHiddenWindow(m_localClass, m_localClass);
  }
  if (!window) {
    SmartLogW(u"创建窗口失败");
    return false;
  }
  plat::SetWindowUserData(window, reinterpret_cast<uintptr_t>(this));
  // Frames may come from processes of lower integrity; open this window only.
  plat::AllowCopyDataFromLowerIntegrity(window);
  m_localWindow = window;
  return true;
}

void CChannelCore::StartSendThread() {
  if (m_sendThread.joinable()) return;
  try {
    m_sendThread = std::thread(&CChannelCore::SendThreadMain, this);
  } catch (const std::system_error&) {
    // No send thread: frames stay queued until Close discards them.
  }
}

void CChannelCore::AddListener(IChannelListener* listener) {
  if (!listener) return;
  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
  m_listeners.insert(listener);
}

void CChannelCore::RemoveListener(IChannelListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
  m_listeners.erase(listener);
}

bool CChannelCore::PostFrame(const IPC::Message& frame) {
  if (m_closed.load(std::memory_order_acquire)) return false;
  const size_t size = frame.size();
  if (size > UINT32_MAX) return false;
  QueuedFrame copy;
  copy.bytes.reset(new (std::nothrow) uint8_t[size ? size : 1]);
  if (!copy.bytes) return false;  // never a truncated frame
  if (size) std::memcpy(copy.bytes.get(), frame.data(), size);
  copy.size = static_cast<uint32_t>(size);
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    wasEmpty = m_queue.empty();
    m_queue.push_back(std::move(copy));
  }
  // The send thread sets the event again while frames remain after it took
  // one, so only a frame that finds the queue empty has to wake it.
  if (wasEmpty) m_queueEvent.Set();
  return true;
}

void CChannelCore::Shutdown() {
  m_closed.store(true, std::memory_order_release);
  if (m_sendThread.joinable()) {
    m_quitEvent.Set();
    m_sendThread.join();
  }
  if (m_localWindow) {
    // Detach first: should the window outlive this call, its procedure finds no core.
    plat::SetWindowUserData(m_localWindow, 0);
    plat::DestroyWindow(m_localWindow);
    m_localWindow = plat::WindowHandle{};
  }
  if (m_classRegistered) {
    std::lock_guard<std::mutex> lock(ClassUsers().mutex);
    if (--ClassUsers().count[m_localClass] == 0) {
      ClassUsers().count.erase(m_localClass);
      plat::UnregisterWindowClass(m_localClass);
    }
    m_classRegistered = false;
  }
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_queue.clear();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
    m_listeners.clear();
  }
  {
    std::lock_guard<std::mutex> lock(m_cacheLock);
    m_stubWindows.clear();
  }
}

// Receive path.

intptr_t CChannelCore::WindowProc(plat::WindowHandle window, uint32_t message, uintptr_t wparam,
                                  intptr_t lparam) {
  if (message != plat::kWmCopyData) return plat::DefaultWindowProc(window, message, wparam, lparam);
  auto* core = reinterpret_cast<CChannelCore*>(plat::GetWindowUserData(window));
  if (!core) return 0;
  return core->OnCopyData(plat::WindowHandle{wparam}, lparam);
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

  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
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
  if (m_role == 1) return cls == m_remoteClass;
  return cls.compare(0, m_remoteStubPrefix.size(), m_remoteStubPrefix) == 0;
}

// Send thread.

void CChannelCore::SendThreadMain() {
  WaitForRemoteWindow();
  for (;;) {
    const int woken = CEvent::WaitAny(m_quitEvent, m_queueEvent);
    if (woken == 0) {
      const uint32_t now = TickMs();
      if (!m_quitSeen) {
        m_quitSeen = true;
        m_quitTick = now;
      } else if (now - m_quitTick >= m_timings.drainLimitMs) {
        break;
      }
      bool empty;
      {
        std::lock_guard<std::mutex> lock(m_queueLock);
        empty = m_queue.empty();
      }
      // A popup manager that came back since the last send (a new window of
      // its class) is still a live one to drain to.
      if (!empty && m_role == 1 && !plat::IsWindow(m_remoteWindow))
        m_remoteWindow = FindEnd(m_remoteClass);
      if (empty || m_role == 0 || !plat::IsWindow(m_remoteWindow)) break;
    } else if (woken != 1) {
      break;
    }

    QueuedFrame frame;
    {
      std::lock_guard<std::mutex> lock(m_queueLock);
      if (!m_queue.empty()) {
        frame = std::move(m_queue.front());
        m_queue.pop_front();
        if (!m_queue.empty()) m_queueEvent.Set();
      }
    }
    if (frame.bytes && frame.View().type() != IPC::MSG_TYPE_NONE) Deliver(std::move(frame));

    // While the popup manager is missing or refuses frames, try again only
    // after a pause (cut short by the quit), not as fast as retried frames
    // come back to the queue.
    if (m_routeZeroFailed && !m_quitSeen) m_quitEvent.Wait(m_timings.lookIntervalMs);
  }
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

void CChannelCore::Requeue(QueuedFrame frame) {
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_queue.push_back(std::move(frame));
  }
  m_queueEvent.Set();
}

void CChannelCore::Deliver(QueuedFrame frame) {
  switch (frame.View().routing_id()) {
    case IPC::ROUTING_CONFIG_CENTER:
      SendToPopMgr(std::move(frame));
      break;
    case IPC::ROUTING_CONFIG_CENTER_STUB:
      SendToStub(frame.View());
      break;
    default:
      break;  // no other route is delivered
  }
}

bool CChannelCore::SendBlock(plat::WindowHandle target, const IPC::Message& frame) {
  plat::CopyData block;
  block.marker = IPC::kFrameMarker;
  block.data = frame.data();
  block.size = static_cast<uint32_t>(frame.size());
  return plat::SendCopyData(target, m_localWindow, block, m_timings.sendTimeoutMs);
}

bool CChannelCore::SendToPopMgr(QueuedFrame frame) {
  const IPC::Message view = frame.View();
  const uint32_t type = view.type();
  const bool retry = type != IPC::MSG_TYPE_HELLO;
  // The window found last is sent to without asking first whether it is
  // still a window: for another process's window that question is a round
  // trip to the window manager per frame, and a send to a window that is gone
  // fails at once. Only a failed send looks again.
  bool sent = m_remoteWindow && SendBlock(m_remoteWindow, view);
  bool live = sent || (m_remoteWindow && plat::IsWindow(m_remoteWindow));
  if (!live) {
    m_remoteWindow = FindEnd(m_remoteClass);
    live = plat::IsWindow(m_remoteWindow);
    if (live) sent = SendBlock(m_remoteWindow, view);
  }
  m_routeZeroFailed = !sent;
  if (!sent) {
    if (retry) Requeue(std::move(frame));
    // No window at all is not a failed send: nothing is logged then.
    if (live)
      SmartLogW(u"SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER, msg type=%d", type);
  }
  return true;
}

bool CChannelCore::SendToStub(const IPC::Message& frame) {
  std::u16string stubName;
  IPC::PayloadReader reader(frame);
  reader.NextWideString(&stubName);
  const std::u16string target = m_remoteStubPrefix + stubName;

  plat::WindowHandle window;
  bool cached = false;
  {
    std::lock_guard<std::mutex> lock(m_cacheLock);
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
      std::lock_guard<std::mutex> lock(m_cacheLock);
      m_stubWindows.erase(target);
    }
    window = FindEnd(target);
    if (window && plat::IsWindow(window)) {
      {
        std::lock_guard<std::mutex> lock(m_cacheLock);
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
