// Test controls of the simulated internet facilities: scripted connectivity
// and downloads that record what they were asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

namespace PopMgr::plat::sim {

// One download as it reached the simulation.
struct DownloadRequest {
  std::u16string url;
  std::u16string file;  // target of UrlDownloadToFile; empty for the cache download
};

// Connected over the LAN, every download succeeds, nothing recorded, no hold.
void ResetNet();
// What InternetGetConnectedState answers.
void SetConnectedState(bool succeeds, uint32_t flags);
// Result of every later download (0, S_OK, by default).
void SetDownloadResult(int32_t hr);
// While held, downloads wait (up to 10 s each) until released.
void HoldDownloads(bool hold);

std::vector<DownloadRequest> Downloads();
std::vector<std::u16string> DeletedCacheEntries();
// Cache files that UrlDownloadToCacheFile created in the simulated file
// system, in order.
std::vector<std::u16string> CacheFilesCreated();
int ConnectedStateQueries();
// Waits until at least `count` downloads have been made; false when
// `timeoutMs` passed first.
bool WaitForDownloads(size_t count, uint32_t timeoutMs);

}  // namespace PopMgr::plat::sim
