// Thread facilities: the system's thread id (the one window messages are
// posted to), COM apartment initialisation and sleeping.
#pragma once

#include <cstdint>

namespace PopMgr::plat {

// Id of the calling thread as the system knows it; never 0.
uint32_t CurrentThreadId();

// Joins the calling thread to a single-threaded COM apartment; result ignored.
void InitComApartment();

// Leaves the apartment joined by InitComApartment.
void UninitCom();

void SleepMs(uint32_t ms);

}  // namespace PopMgr::plat

namespace PopMgr::plat {
// Id of the calling process.
uint32_t CurrentProcessId();
}  // namespace PopMgr::plat
