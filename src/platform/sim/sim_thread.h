// Test controls of the simulated thread facilities.
#pragma once

namespace PopMgr::plat::sim {

// Number of InitComApartment calls made in the process.
int ComInitCount();
// Whether the calling thread joined an apartment and has not left it.
bool ComInitializedOnThisThread();

}  // namespace PopMgr::plat::sim
