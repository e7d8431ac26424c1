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
};

DWORD WINAPI LibraryThreadProc(void* param) {
  StartBlock start = *static_cast<StartBlock*>(param);
  delete static_cast<StartBlock*>(param);
  DWORD rc = start.routine(start.arg);
  // Waiters are released once the library's code is done: what is left is the
  // system's, and the reference keeps the library mapped until it is released.
  // (Under Wine a thread's exit can stall in the system for good after a
  // failed large message receive; a waiter must not stall with it.)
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

bool WaitForThread(const ThreadHandle& thread, uint32_t timeoutMs) {
  if (!thread.valid()) return false;
  return WaitForSingleObject(reinterpret_cast<HANDLE>(thread.value()),
                             timeoutMs == kWaitForever ? INFINITE : timeoutMs) == WAIT_OBJECT_0;
}

ThreadHandle StartLibraryThread(ThreadRoutine routine, void* arg) {
  if (!routine) return ThreadHandle();
  win32::UniqueModule module;
  // The module that holds this code: the DLL, or the program it is linked into.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&LibraryThreadProc), module.put()))
    return ThreadHandle();
  // The handle given out is the "finished" event's; the thread sets its own copy.
  win32::UniqueHandle finished(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  win32::UniqueHandle threadsCopy;
  if (!finished || !DuplicateHandle(GetCurrentProcess(), finished.get(), GetCurrentProcess(),
                                    threadsCopy.put(), 0, FALSE, DUPLICATE_SAME_ACCESS))
    return ThreadHandle();
  std::unique_ptr<StartBlock> start(new (std::nothrow)
                                        StartBlock{routine, arg, module.get(), threadsCopy.get()});
  if (!start) return ThreadHandle();
  DWORD id = 0;
  win32::UniqueHandle thread(CreateThread(nullptr, 0, LibraryThreadProc, start.get(), 0, &id));
  if (!thread) return ThreadHandle();
  // The new thread owns the block, the reference and its copy of the event.
  (void)start.release();
  (void)module.release();
  (void)threadsCopy.release();
  return ThreadHandle(reinterpret_cast<uintptr_t>(finished.release()), id);
}

}  // namespace PopMgr::plat
