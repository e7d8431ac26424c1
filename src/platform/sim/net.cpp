/*
 * Simulates the connection query, URL cache removal and URL downloads. Both download functions go
 * through one helper that waits out a hold, records the request and returns the preset result; if
 * that is not negative, a file is added through sim::AddFile. The functions in the sim namespace
 * preset the answers and hand back copies of what was recorded. One condition variable covers the
 * hold flag and the request list, so one thread can hold or wait for downloads that run on
 * another.
 */
#include "platform/net.h"

#include <chrono>
#include <condition_variable>

#include "platform/sim/facility.h"
#include "platform/sim/sim_fs.h"
#include "platform/sim/sim_net.h"

namespace PopMgr::plat {
namespace {

constexpr char16_t kCacheFolder[] = u"C:\\Users\\tester\\AppData\\Local\\INetCache\\";

struct State {
  std::condition_variable changed;
  bool connectedOk = true;
  uint32_t flags = kConnectionLan;
  int32_t result = 0;
  bool hold = false;
  int queries = 0;
  std::vector<sim::DownloadRequest> downloads;
  std::vector<std::u16string> deleted;
  std::vector<std::u16string> cacheFiles;
  void Reset() {
    connectedOk = true;
    flags = kConnectionLan;
    result = 0;
    hold = false;
    queries = 0;
    downloads.clear();
    deleted.clear();
    cacheFiles.clear();
    // Makes waiting threads test their conditions again: a held download sees hold cleared and
    // goes on.
    changed.notify_all();
  }
};

using Sim = sim::Facility<State>;

// Records the request, waits while downloads are held, and answers.
int32_t Download(std::u16string_view url, std::u16string_view file) {
  return Sim::WithLock([&](State& n, std::unique_lock<std::mutex>& lock) {
    // Gives up the lock while it sleeps. The outcome of the wait is ignored, so a download still
    // held after ten seconds goes ahead anyway.
    n.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !n.hold; });
    // Added after the wait, so WaitForDownloads does not count a download that is still held.
    n.downloads.push_back({std::u16string(url), std::u16string(file)});
    n.changed.notify_all();
    return n.result;
  });
}

// Puts each digit in front of the earlier ones, so 42 gives "2" and then "42". The loop body runs
// at least once, which makes 0 come out as "0" and not as an empty string.
std::u16string Decimal(size_t v) {
  std::u16string s;
  do {
    s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
    v /= 10;
  } while (v);
  return s;
}

}  // namespace

bool InternetGetConnectedState(uint32_t* flags) {
  return Sim::With([&](State& n) {
    ++n.queries;
    if (flags) *flags = n.flags;
    return n.connectedOk;
  });
}

bool RemoveFromUrlCache(std::u16string_view url) {
  Sim::With([&](State& n) { n.deleted.emplace_back(url); });
  return false;  // the simulated cache keeps no entries
}

int32_t UrlDownloadToCacheFile(std::u16string_view url, std::u16string* cacheFile) {
  int32_t hr = Download(url, std::u16string_view());
  // On failure no name is used up, no file is added and *cacheFile keeps its old value.
  if (hr < 0) return hr;
  // The number is worked out before push_back adds the entry, so the first file is dot[1].htm and
  // the second dot[2].htm.
  const std::u16string name = Sim::With([](State& n) {
    n.cacheFiles.push_back(kCacheFolder + std::u16string(u"dot[") +
                           Decimal(n.cacheFiles.size() + 1) + u"].htm");
    return n.cacheFiles.back();
  });
  sim::AddFile(name, "ok");
  if (cacheFile) *cacheFile = name;
  return hr;
}

int32_t UrlDownloadToFile(std::u16string_view url, std::u16string_view file) {
  int32_t hr = Download(url, file);
  if (hr >= 0) sim::AddFile(std::u16string(file), "ok");
  return hr;
}

namespace sim {

void ResetNet() { Sim::Reset(); }

void SetConnectedState(bool succeeds, uint32_t flags) {
  Sim::With([&](State& n) {
    n.connectedOk = succeeds;
    n.flags = flags;
  });
}

void SetDownloadResult(int32_t hr) {
  Sim::With([&](State& n) { n.result = hr; });
}

void HoldDownloads(bool hold) {
  Sim::With([&](State& n) {
    n.hold = hold;
    n.changed.notify_all();
  });
}

std::vector<DownloadRequest> Downloads() {
  return Sim::With([](State& n) { return n.downloads; });
}

std::vector<std::u16string> DeletedCacheEntries() {
  return Sim::With([](State& n) { return n.deleted; });
}

std::vector<std::u16string> CacheFilesCreated() {
  return Sim::With([](State& n) { return n.cacheFiles; });
}

int ConnectedStateQueries() {
  return Sim::With([](State& n) { return n.queries; });
}

bool WaitForDownloads(size_t count, uint32_t timeoutMs) {
  return Sim::WithLock([&](State& n, std::unique_lock<std::mutex>& lock) {
    // Returns true at once if enough requests are already listed, and false if the time runs out
    // first. The count covers the whole list, so waiting for a second download takes a count of 2.
    return n.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return n.downloads.size() >= count; });
  });
}

}  // namespace sim
}  // namespace PopMgr::plat
