// Test controls of the simulated library threads: detached std::threads that
// count the library references they hold; their handles can be waited for.
#pragma once

#include <cstdint>

namespace PopMgr::plat::sim {

// Waits until every library thread has released its reference; false when
// `timeoutMs` passed first.
bool WaitForLibraryThreads(uint32_t timeoutMs);
// References held by running library threads right now.
int LibraryReferences();
// Library threads started since the process began.
int LibraryThreadsStarted();
// While set, StartLibraryThread fails as when the system refuses a thread.
void FailLibraryThreadStart(bool fail);
// While set, a library thread that has finished its routine is not ended: it
// keeps its reference (as under a loader lock that its exit waits for).
void HoldLibraryThreadEnds(bool hold);

}  // namespace PopMgr::plat::sim
