#include "platform/report_thread.h"

#include <windows.h>

#include <memory>
#include <new>

#include "platform/win32/win32_resource.h"

namespace PopMgr::plat {
namespace {

struct StartBlock {
  ThreadRoutine routine;
  void* arg;
  HMODULE module;   // the reference this thread holds on the library
  HANDLE finished;  // this thread's own handle of the event its waiters wait for
  HANDLE began;     // this thread's own handle of the event its starter waits for
};

// The event and a copy of it for the new thread; false when either failed.
bool MakeEvent(win32::UniqueHandle* event, win32::UniqueHandle* threadsCopy) {
  event->reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return *event && DuplicateHandle(GetCurrentProcess(), event->get(), GetCurrentProcess(),
                                   threadsCopy->put(), 0, FALSE, DUPLICATE_SAME_ACCESS);
}

DWORD WINAPI LibraryThreadProc(void* param) {
  StartBlock start = *static_cast<StartBlock*>(param);
  delete static_cast<StartBlock*>(param);
  SetEvent(start.began);
  CloseHandle(start.began);
  DWORD rc = start.routine(start.arg);
  // The library's code is done: what is left is the system's, and the
  // reference keeps the library mapped until it is released. Waiters then
  // wait a bounded time for the thread's end (under Wine a thread's exit can
  // stall in the system for good after a failed large message receive, and
  // no exit is made while the loader lock is held).
  SetEvent(start.finished);
  CloseHandle(start.finished);
  // Releases the reference and ends the thread without returning into code
  // that the release may have unmapped.
  FreeLibraryAndExitThread(start.module, rc);
}

}  // namespace

void ThreadHandleTraits::close(uintptr_t thread) noexcept {
  CloseHandle(reinterpret_cast<HANDLE>(thread));
}

ThreadWait WaitForThread(const ThreadHandle& thread, uint32_t timeoutMs, uint32_t endBoundMs) {
  if (!thread.valid()) return ThreadWait::kTimedOut;
  const auto handle = reinterpret_cast<HANDLE>(thread.value());
  if (thread.finished()) {
    // The thread's own handle first: when both are signalled it has ended.
    const HANDLE either[2] = {handle, reinterpret_cast<HANDLE>(thread.finished())};
    const DWORD got =
        WaitForMultipleObjects(2, either, FALSE, timeoutMs == kWaitForever ? INFINITE : timeoutMs);
    if (got == WAIT_OBJECT_0) return ThreadWait::kEnded;
    if (got != WAIT_OBJECT_0 + 1) return ThreadWait::kTimedOut;
  }
  return WaitForSingleObject(handle, endBoundMs == kWaitForever ? INFINITE : endBoundMs) ==
                 WAIT_OBJECT_0
             ? ThreadWait::kEnded
             : ThreadWait::kFinished;
}

ThreadHandle StartLibraryThread(ThreadRoutine routine, void* arg) {
  if (!routine) return ThreadHandle();
  win32::UniqueModule module;
  // The module that holds this code: the DLL, or the program it is linked into.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&LibraryThreadProc), module.put()))
    return ThreadHandle();
  // The thread sets its own copies of the "began" and "finished" events.
  win32::UniqueHandle finished, finishedCopy, began, beganCopy;
  if (!MakeEvent(&finished, &finishedCopy) || !MakeEvent(&began, &beganCopy)) return ThreadHandle();
  std::unique_ptr<StartBlock> start(new (std::nothrow) StartBlock{
      routine, arg, module.get(), finishedCopy.get(), beganCopy.get()});
  if (!start) return ThreadHandle();
  DWORD id = 0;
  win32::UniqueHandle thread(CreateThread(nullptr, 0, LibraryThreadProc, start.get(), 0, &id));
  if (!thread) return ThreadHandle();
  // The new thread owns the block, the reference and its copies of the events.
  (void)start.release();
  (void)module.release();
  (void)finishedCopy.release();
  (void)beganCopy.release();
  // A thread begins once the system has told the libraries of it, under the
  // loader lock. One that had not begun when a host's DllMain made the last
  // UninitStub would never finish while that DllMain waits for it.
  const HANDLE beganOrEnded[2] = {began.get(), thread.get()};
  (void)WaitForMultipleObjects(2, beganOrEnded, FALSE, kThreadEndBoundMs);
  return ThreadHandle(reinterpret_cast<uintptr_t>(thread.release()),
                      reinterpret_cast<uintptr_t>(finished.release()), id);
}

}  // namespace PopMgr::plat
