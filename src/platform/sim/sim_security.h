// Test controls of the simulated process token and GUID creation.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace PopMgr::plat::sim {

// Elevation known and elevated; GUIDs created from a counter; counters cleared.
void ResetSecurity();
void SetProcessElevation(bool known, bool elevated);
// While false, CreateGuid fails.
void SetGuidCreation(bool works);
// GUIDs handed out first, in order; after them the counter-made ones
// (each distinct).
void QueueGuids(const std::vector<std::array<uint8_t, 16>>& guids);
int ElevationQueryCount();
int GuidCreateCount();  // successful creations

}  // namespace PopMgr::plat::sim
