// Window facility: window classes, hidden top-level windows owned by the
// creating thread, per-window user data, finding a top-level window by class
// and title, the process that owns a window, WM_COPYDATA sends with SMTO_BLOCK and a time-out, the
// thread message loop and the per-window message filter.
//
// A window procedure is a plain function with the message's raw parameters;
// for WM_COPYDATA, CopyDataOf reads the block that lparam carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_resource.h"

namespace PopMgr::plat {

// A window handle as a value; 0 is no window.
struct WindowHandle {
  uintptr_t value = 0;

  explicit operator bool() const { return value != 0; }
  friend bool operator==(WindowHandle a, WindowHandle b) { return a.value == b.value; }
  friend bool operator!=(WindowHandle a, WindowHandle b) { return a.value != b.value; }
};

// Message numbers used by the module (the Win32 values).
constexpr uint32_t kWmNull = 0x0000;
constexpr uint32_t kWmClose = 0x0010;
constexpr uint32_t kWmQuit = 0x0012;
constexpr uint32_t kWmCopyData = 0x004A;
constexpr uint32_t kWmUser = 0x0400;

// The three fields of a COPYDATASTRUCT.
struct CopyData {
  uintptr_t marker = 0;  // dwData
  const void* data = nullptr;
  uint32_t size = 0;
};

using WindowProc = intptr_t (*)(WindowHandle window, uint32_t message, uintptr_t wparam,
                                intptr_t lparam);

// DefWindowProcW.
intptr_t DefaultWindowProc(WindowHandle window, uint32_t message, uintptr_t wparam,
                           intptr_t lparam);

// The block of a WM_COPYDATA message; false (out untouched) when lparam is null.
bool CopyDataOf(intptr_t lparam, CopyData* out);

// RegisterClassExW of a class of this module with CS_HREDRAW | CS_VREDRAW, the
// arrow cursor, the window colour as background, no extra bytes, no menu and
// no icons. False when the class cannot be registered (it exists already).
[[nodiscard]] bool RegisterWindowClass(const std::u16string& className, WindowProc proc);
// UnregisterClassW; false when the class is unknown or still has windows.
bool UnregisterWindowClass(const std::u16string& className);

// A hidden WS_OVERLAPPEDWINDOW top-level window at (0, 0), 1 by 1, with no
// parent and no menu, owned by the calling thread; null on failure.
[[nodiscard]] WindowHandle CreateHiddenWindow(const std::u16string& className,
                                              const std::u16string& title);
// DestroyWindow; only the owning thread can destroy a window.
bool DestroyWindow(WindowHandle window);
// IsWindow: false for null and for destroyed windows.
bool IsWindow(WindowHandle window);

// GWLP_USERDATA.
void SetWindowUserData(WindowHandle window, uintptr_t value);
uintptr_t GetWindowUserData(WindowHandle window);

// FindWindowW(className, title): a top-level window whose class name and
// title are both as given; null when there is none.
WindowHandle FindTopLevelWindow(const std::u16string& className, const std::u16string& title);
// Class name and title of any window, of this process or another, without
// sending it a message; empty for a window that is not there.
std::u16string WindowClassName(WindowHandle window);
std::u16string WindowTitle(WindowHandle window);

// GetWindowThreadProcessId: the id of the process that owns the window, of
// this process or another; 0 for a window that is not there.
uint32_t WindowProcessId(WindowHandle window);

// SendMessageTimeoutW(target, WM_COPYDATA, sender, &block, SMTO_BLOCK, timeout):
// returns once the target's procedure has handled the block (true) or on
// failure or time-out (false). The receiver sees its own copy of the block.
bool SendCopyData(WindowHandle target, WindowHandle sender, const CopyData& block,
                  uint32_t timeoutMs);
// SendMessageW / PostMessageW of any message.
intptr_t SendWindowMessage(WindowHandle window, uint32_t message, uintptr_t wparam,
                           intptr_t lparam);
bool PostWindowMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam);

// Lets WM_COPYDATA from processes of lower integrity reach this one window
// (ChangeWindowMessageFilterEx, looked up at run time; on a system that has
// only the process-wide ChangeWindowMessageFilter, that one). False when the
// system has neither or the call failed.
bool AllowCopyDataFromLowerIntegrity(WindowHandle window);

// The thread message loop.
struct ThreadMessage {
  WindowHandle window;
  uint32_t message = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};
// Makes sure the calling thread has a message queue (PeekMessageW, PM_NOREMOVE),
// so that messages can be posted to it.
void EnsureMessageQueue();
// GetMessageW for any window of the thread: 1 for a message, 0 for WM_QUIT,
// -1 on failure. Messages sent from other threads are handled while waiting.
int GetThreadMessage(ThreadMessage* out);
// TranslateMessage and DispatchMessageW.
void DispatchThreadMessage(const ThreadMessage& message);
// PostThreadMessageW(threadId, WM_QUIT, 0, 0); false when the thread has no queue.
bool PostQuitToThread(uint32_t threadId);

// A manual-reset signal (an event object) that ends the message waits below.
// Setting it needs no message queue, so it cannot be lost to a full one.
struct LoopSignalTraits : OpaqueHandleTraits {
  static void close(uintptr_t signal) noexcept;  // CloseHandle
};
using LoopSignal = UniqueResource<LoopSignalTraits>;
// An unset signal; invalid when it cannot be made.
[[nodiscard]] LoopSignal CreateLoopSignal();
void SetLoopSignal(const LoopSignal& signal);

// Results of GetThreadMessageUntil.
constexpr int kLoopMessage = 1;
constexpr int kLoopQuit = 0;
constexpr int kLoopSignalled = 2;
constexpr int kLoopFailed = -1;
// GetThreadMessage that also ends once `signal` is set (kLoopSignalled, which
// wins over a queued message). Messages sent from other threads are handled
// while waiting.
int GetThreadMessageUntil(const LoopSignal& signal, ThreadMessage* out);
// Handles the messages other threads send to this thread's windows until
// `signal` is set; posted messages stay queued. False when the wait failed.
bool HandleSentMessagesUntil(const LoopSignal& signal);

}  // namespace PopMgr::plat
