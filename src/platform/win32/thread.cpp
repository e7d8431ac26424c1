/*
 * Forwards ids, sleeping and COM set-up to Win32; COM initialisation counts per thread, so
 * InitComApartment and UninitCom belong on the same thread.
 */
#include "platform/thread.h"

#include <windows.h>
#include <objbase.h>

namespace PopMgr::plat {

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

void InitComApartment() { (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }

void UninitCom() { CoUninitialize(); }

void SleepMs(uint32_t ms) { Sleep(ms); }

}  // namespace PopMgr::plat

namespace PopMgr::plat {
uint32_t CurrentProcessId() { return GetCurrentProcessId(); }
}  // namespace PopMgr::plat
