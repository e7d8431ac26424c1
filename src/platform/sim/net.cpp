#include "platform/net.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/sim/sim_fs.h"
#include "platform/sim/sim_net.h"

namespace PopMgr::plat {
namespace {

constexpr char16_t kCacheFolder[] = u"C:\\Users\\tester\\AppData\\Local\\INetCache\\";

struct Net {
  std::mutex mu;
  std::condition_variable changed;
  bool connected_ok = true;
  uint32_t flags = kConnectionLan;
  int32_t result = 0;
  bool hold = false;
  int queries = 0;
  std::vector<sim::DownloadRequest> downloads;
  std::vector<std::u16string> deleted;
  std::vector<std::u16string> cache_files;
};

Net& State() {
  // Never destroyed: a detached report thread may still use it while the
  // process exits.
  static Net* n = new Net();
  return *n;
}

// Records the request, waits while downloads are held, and answers.
int32_t Download(std::u16string_view url, std::u16string_view file) {
  Net& n = State();
  std::unique_lock<std::mutex> lock(n.mu);
  n.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !n.hold; });
  n.downloads.push_back({std::u16string(url), std::u16string(file)});
  n.changed.notify_all();
  return n.result;
}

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
  Net& n = State();
  std::lock_guard<std::mutex> lock(n.mu);
  ++n.queries;
  if (flags) *flags = n.flags;
  return n.connected_ok;
}

bool RemoveFromUrlCache(std::u16string_view url) {
  Net& n = State();
  std::lock_guard<std::mutex> lock(n.mu);
  n.deleted.emplace_back(url);
  return false;  // the simulated cache keeps no entries
}

int32_t UrlDownloadToCacheFile(std::u16string_view url, std::u16string* cache_file) {
  int32_t hr = Download(url, std::u16string_view());
  if (hr < 0) return hr;
  std::u16string name;
  {
    Net& n = State();
    std::lock_guard<std::mutex> lock(n.mu);
    name = kCacheFolder + std::u16string(u"dot[") + Decimal(n.cache_files.size() + 1) + u"].htm";
    n.cache_files.push_back(name);
  }
  sim::AddFile(name, "ok");
  if (cache_file) *cache_file = name;
  return hr;
}

int32_t UrlDownloadToFile(std::u16string_view url, std::u16string_view file) {
  int32_t hr = Download(url, file);
  if (hr >= 0) sim::AddFile(std::u16string(file), "ok");
  return hr;
}

namespace sim {

void ResetNet() {
  Net& n = State();
  std::lock_guard<std::mutex> lock(n.mu);
  n.connected_ok = true;
  n.flags = kConnectionLan;
  n.result = 0;
  n.hold = false;
  n.queries = 0;
  n.downloads.clear();
  n.deleted.clear();
  n.cache_files.clear();
  n.changed.notify_all();
}

void SetConnectedState(bool succeeds, uint32_t flags) {
  Net& n = State();
  std::lock_guard<std::mutex> lock(n.mu);
  n.connected_ok = succeeds;
  n.flags = flags;
}

void SetDownloadResult(int32_t hr) {
  Net& n = State();
  std::lock_guard<std::mutex> lock(n.mu);
  n.result = hr;
}

void HoldDownloads(bool hold) {
  Net& n = State();
  std::lock_guard<std::mutex> lock(n.mu);
  n.hold = hold;
  n.changed.notify_all();
}

std::vector<DownloadRequest> Downloads() {
  Net& n = State();
  std::lock_guard<std::mutex> lock(n.mu);
  return n.downloads;
}

std::vector<std::u16string> DeletedCacheEntries() {
  Net& n = State();
  std::lock_guard<std::mutex> lock(n.mu);
  return n.deleted;
}

std::vector<std::u16string> CacheFilesCreated() {
  Net& n = State();
  std::lock_guard<std::mutex> lock(n.mu);
  return n.cache_files;
}

int ConnectedStateQueries() {
  Net& n = State();
  std::lock_guard<std::mutex> lock(n.mu);
  return n.queries;
}

bool WaitForDownloads(size_t count, uint32_t timeout_ms) {
  Net& n = State();
  std::unique_lock<std::mutex> lock(n.mu);
  return n.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return n.downloads.size() >= count; });
}

}  // namespace sim
}  // namespace PopMgr::plat
