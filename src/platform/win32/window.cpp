#include "platform/window.h"

#include <windows.h>

#include <map>

#include "platform/mutex.h"

namespace PopMgr::plat {

// The header spells these numbers out itself; a mismatch with the Windows headers stops the build
// here.
static_assert(kWmNull == WM_NULL, "WM_NULL");
static_assert(kWmClose == WM_CLOSE, "WM_CLOSE");
static_assert(kWmQuit == WM_QUIT, "WM_QUIT");
static_assert(kWmCopyData == WM_COPYDATA, "WM_COPYDATA");
static_assert(kWmUser == WM_USER, "WM_USER");

namespace {

HWND H(WindowHandle window) { return reinterpret_cast<HWND>(window.value); }
WindowHandle W(HWND hwnd) { return WindowHandle{reinterpret_cast<uintptr_t>(hwnd)}; }
// Relies on wchar_t being 16 bits wide on Windows. The pointer is good only while `text` lives
// unchanged.
const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// The module that holds this code: the library, or the program it is linked
// into. Looked up once, when the first class is registered: the look-up takes
// the loader lock, which a shutdown made from a DllMain holds on another
// thread while the working thread unregisters the class.
HINSTANCE ThisModule() {
  static const HINSTANCE module = [] {
    HMODULE found = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&ThisModule), &found);
    return found;
  }();
  return module;
}

// Every class registered here has the same system procedure, which calls the
// class's own procedure, found by the class atom.
struct ClassTable {
  Mutex mutex;
  std::map<ATOM, WindowProc> procs POPMGR_GUARDED_BY(mutex);
  std::map<std::u16string, ATOM> atoms POPMGR_GUARDED_BY(mutex);
};

ClassTable& Classes() {
  static ClassTable* table = new ClassTable;  // outlives windows destroyed at exit
  return *table;
}

WindowProc ProcOf(HWND hwnd) {
  const ATOM atom = static_cast<ATOM>(GetClassWord(hwnd, GCW_ATOM));
  ClassTable& t = Classes();
  MutexLock lock(t.mutex);
  auto it = t.procs.find(atom);
  return it == t.procs.end() ? nullptr : it->second;
}

LRESULT CALLBACK ClassProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  WindowProc proc = ProcOf(hwnd);
  if (!proc) return DefWindowProcW(hwnd, message, wparam, lparam);
  return proc(W(hwnd), message, wparam, lparam);
}

using ChangeFilterExFn = BOOL(WINAPI*)(HWND, UINT, DWORD, PCHANGEFILTERSTRUCT);
using ChangeFilterFn = BOOL(WINAPI*)(UINT, DWORD);

struct FilterFunctions {
  ChangeFilterExFn perWindow = nullptr;  // Windows 7 and later
  ChangeFilterFn perProcess = nullptr;   // Windows Vista
};

// Looked up once per process; user32 stays loaded.
const FilterFunctions& Filters() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers wait for
  // one lookup.
  static const FilterFunctions f = [] {
    FilterFunctions out;
    if (HMODULE user32 = LoadLibraryW(L"user32.dll")) {
      out.perWindow = reinterpret_cast<ChangeFilterExFn>(
          reinterpret_cast<void*>(GetProcAddress(user32, "ChangeWindowMessageFilterEx")));
      out.perProcess = reinterpret_cast<ChangeFilterFn>(
          reinterpret_cast<void*>(GetProcAddress(user32, "ChangeWindowMessageFilter")));
    }
    return out;
  }();
  return f;
}

}  // namespace

intptr_t DefaultWindowProc(WindowHandle window, uint32_t message, uintptr_t wparam,
                           intptr_t lparam) {
  return DefWindowProcW(H(window), message, wparam, lparam);
}

// Copies the pointer, not the bytes: out->data belongs to the message and must not be kept after
// the window procedure returns.
bool CopyDataOf(intptr_t lparam, CopyData* out) {
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  if (!cds) return false;
  out->marker = cds->dwData;
  out->data = cds->lpData;
  out->size = cds->cbData;
  return true;
}

bool RegisterWindowClass(const std::u16string& className, WindowProc proc) {
  if (className.empty() || !proc) return false;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &ClassProc;
  wc.hInstance = ThisModule();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = Wide(className);
  ClassTable& t = Classes();
  MutexLock lock(t.mutex);
  const ATOM atom = RegisterClassExW(&wc);
  if (!atom) return false;
  t.procs[atom] = proc;
  t.atoms[className] = atom;
  return true;
}

bool UnregisterWindowClass(const std::u16string& className) {
  ClassTable& t = Classes();
  MutexLock lock(t.mutex);
  if (!UnregisterClassW(Wide(className), ThisModule())) return false;
  auto it = t.atoms.find(className);
  if (it != t.atoms.end()) {
    t.procs.erase(it->second);
    t.atoms.erase(it);
  }
  return true;
}

WindowHandle CreateHiddenWindow(const std::u16string& className, const std::u16string& title) {
  // ClassProc already runs during this call, so the class's procedure sees the creation messages
  // before the caller has the handle or can set user data.
  HWND hwnd = CreateWindowExW(0, Wide(className), Wide(title), WS_OVERLAPPEDWINDOW, 0, 0, 1, 1,
                              nullptr, nullptr, ThisModule(), nullptr);
  if (hwnd) ShowWindow(hwnd, SW_HIDE);
  return W(hwnd);
}

bool DestroyWindow(WindowHandle window) { return ::DestroyWindow(H(window)) != FALSE; }

bool IsWindow(WindowHandle window) { return window && ::IsWindow(H(window)) != FALSE; }

void SetWindowUserData(WindowHandle window, uintptr_t value) {
  SetWindowLongPtrW(H(window), GWLP_USERDATA, static_cast<LONG_PTR>(value));
}

uintptr_t GetWindowUserData(WindowHandle window) {
  return static_cast<uintptr_t>(GetWindowLongPtrW(H(window), GWLP_USERDATA));
}

WindowHandle FindTopLevelWindow(const std::u16string& className, const std::u16string& title) {
  return W(FindWindowW(Wide(className), Wide(title)));
}

std::u16string WindowClassName(WindowHandle window) {
  wchar_t buffer[257];
  // The length stays 0 for a null window or a failed call, so the uninitialised buffer is not
  // read. A class name has at most 256 characters, which leaves room for the terminator.
  int n = window ? GetClassNameW(H(window), buffer, 257) : 0;
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), n > 0 ? n : 0);
}

std::u16string WindowTitle(WindowHandle window) {
  // InternalGetWindowText never sends WM_GETTEXT, so a sender that waits in
  // SendMessageTimeout with SMTO_BLOCK cannot make this call wait.
  wchar_t buffer[512];
  // Titles longer than 511 characters come back cut to that length.
  int n = window ? InternalGetWindowText(H(window), buffer, 512) : 0;
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), n > 0 ? n : 0);
}

uint32_t WindowProcessId(WindowHandle window) {
  DWORD process = 0;
  if (!window || !GetWindowThreadProcessId(H(window), &process)) return 0;
  return process;
}

bool SendCopyData(WindowHandle target, WindowHandle sender, const CopyData& block,
                  uint32_t timeoutMs) {
  COPYDATASTRUCT cds{};
  cds.dwData = block.marker;
  cds.cbData = block.size;
  // The cast only satisfies the Win32 field type; the receiver has to treat the data as read-only.
  cds.lpData = const_cast<void*>(block.data);
  DWORD_PTR result = 0;
  // SMTO_BLOCK keeps this thread from handling other sent messages while it waits. The procedure's
  // own answer in `result` is dropped, so true means handled, not accepted.
  return SendMessageTimeoutW(H(target), WM_COPYDATA, static_cast<WPARAM>(sender.value),
                             reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, timeoutMs, &result) != 0;
}

intptr_t SendWindowMessage(WindowHandle window, uint32_t message, uintptr_t wparam,
                           intptr_t lparam) {
  return SendMessageW(H(window), message, wparam, lparam);
}

bool PostWindowMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return PostMessageW(H(window), message, wparam, lparam) != FALSE;
}

bool AllowCopyDataFromLowerIntegrity(WindowHandle window) {
  const FilterFunctions& f = Filters();
  // Where the per-window function exists its answer is final; a failure does not fall through to
  // the process-wide filter.
  if (f.perWindow) return f.perWindow(H(window), WM_COPYDATA, MSGFLT_ALLOW, nullptr) != FALSE;
  // Vista has only the process-wide filter.
  if (f.perProcess) return f.perProcess(WM_COPYDATA, MSGFLT_ADD) != FALSE;
  return false;
}

// Windows gives a thread its queue only when it first needs one; until then PostQuitToThread to
// that thread fails.
void EnsureMessageQueue() {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

int GetThreadMessage(ThreadMessage* out) {
  MSG msg;
  const BOOL r = GetMessageW(&msg, nullptr, 0, 0);
  // On failure `out` is left untouched; for WM_QUIT it is filled in although the result is 0.
  if (r == -1) return -1;
  out->window = W(msg.hwnd);
  out->message = msg.message;
  out->wparam = msg.wParam;
  out->lparam = msg.lParam;
  return r ? 1 : 0;
}

void DispatchThreadMessage(const ThreadMessage& message) {
  MSG msg{};
  msg.hwnd = H(message.window);
  msg.message = message.message;
  msg.wParam = message.wparam;
  msg.lParam = message.lparam;
  // ThreadMessage carries no time, so this takes that of the message this thread retrieved last.
  // It matches only when each message is dispatched before the next is fetched.
  msg.time = GetMessageTime();
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

bool PostQuitToThread(uint32_t threadId) {
  return PostThreadMessageW(threadId, WM_QUIT, 0, 0) != FALSE;
}

void LoopSignalTraits::close(uintptr_t signal) noexcept {
  CloseHandle(reinterpret_cast<HANDLE>(signal));
}

LoopSignal CreateLoopSignal() {
  // Manual reset: once set, the event stays set, so the repeated checks in the loops below do not
  // use it up.
  return LoopSignal(reinterpret_cast<uintptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr)));
}

void SetLoopSignal(const LoopSignal& signal) {
  if (signal) SetEvent(reinterpret_cast<HANDLE>(signal.get()));
}

namespace {

bool IsSet(HANDLE signal) { return WaitForSingleObject(signal, 0) == WAIT_OBJECT_0; }

// Waits for the signal or for input of the kinds in `wake`; false on failure.
bool WaitSignalOrInput(HANDLE signal, DWORD wake) {
  // MWMO_INPUTAVAILABLE also returns for input that is already queued but was seen by an earlier
  // peek; without it the wait could sleep while such a message lies there.
  return MsgWaitForMultipleObjectsEx(1, &signal, INFINITE, wake, MWMO_INPUTAVAILABLE) !=
         WAIT_FAILED;
}

}  // namespace

int GetThreadMessageUntil(const LoopSignal& signal, ThreadMessage* out) {
  const HANDLE event = reinterpret_cast<HANDLE>(signal.get());
  for (;;) {
    // Checked before the queue on each turn, so a steady flow of messages cannot delay the end.
    // With a null handle this is never true, and the wait below fails once the queue is empty.
    if (IsSet(event)) return kLoopSignalled;
    MSG msg;
    // Handles pending sent messages first, as GetMessageW does.
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      out->window = W(msg.hwnd);
      out->message = msg.message;
      out->wparam = msg.wParam;
      out->lparam = msg.lParam;
      return msg.message == WM_QUIT ? kLoopQuit : kLoopMessage;
    }
    // What ended the wait is not examined; the next turn finds the signal or the message, or waits
    // again.
    if (!WaitSignalOrInput(event, QS_ALLINPUT)) return kLoopFailed;
  }
}

bool HandleSentMessagesUntil(const LoopSignal& signal) {
  const HANDLE event = reinterpret_cast<HANDLE>(signal.get());
  for (;;) {
    if (IsSet(event)) return true;
    MSG msg;
    // Only sent messages are handled; nothing posted is removed.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    // The peek may have run a window procedure that set the signal, so the loop can end without
    // another wait.
    if (IsSet(event)) return true;
    // Only sent messages may wake this wait. Posted ones are left in the queue, so with
    // QS_ALLINPUT a single one would end every wait at once and the loop would spin.
    if (!WaitSignalOrInput(event, QS_SENDMESSAGE)) return false;
  }
}

}  // namespace PopMgr::plat
