/*
 * Forwards connection, cache and download requests to WinINet and URLMon, converting strings on
 * the way in and results to fixed-width types on the way out. The calls are independent of each
 * other and keep no state here.
 */
#include "platform/net.h"

#include <windows.h>
#include <wininet.h>
#include <urlmon.h>

namespace PopMgr::plat {
namespace {

std::wstring W(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

static_assert(INTERNET_CONNECTION_MODEM == kConnectionModem, "INTERNET_CONNECTION_MODEM");
static_assert(INTERNET_CONNECTION_LAN == kConnectionLan, "INTERNET_CONNECTION_LAN");
static_assert(INTERNET_CONNECTION_PROXY == kConnectionProxy, "INTERNET_CONNECTION_PROXY");

bool InternetGetConnectedState(uint32_t* flags) {
  DWORD f = 0;
  // The leading :: is needed, since the plain name would find the enclosing wrapper first.
  BOOL ok = ::InternetGetConnectedState(&f, 0);
  // The flags are stored even when the call reports no connection.
  if (flags) *flags = f;
  return ok != FALSE;
}

bool RemoveFromUrlCache(std::u16string_view url) {
  return DeleteUrlCacheEntryW(W(url).c_str()) != FALSE;
}

int32_t UrlDownloadToCacheFile(std::u16string_view url, std::u16string* cacheFile) {
  wchar_t name[MAX_PATH] = {};
  HRESULT hr = URLDownloadToCacheFileW(nullptr, W(url).c_str(), name, MAX_PATH, 0, nullptr);
  // The caller's string changes only on success. The forced terminator below bounds wcslen to the
  // array.
  if (SUCCEEDED(hr) && cacheFile) {
    name[MAX_PATH - 1] = 0;
    const wchar_t* p = name;
    cacheFile->assign(p, p + wcslen(p));
  }
  return static_cast<int32_t>(hr);
}

int32_t UrlDownloadToFile(std::u16string_view url, std::u16string_view file) {
  return static_cast<int32_t>(
      URLDownloadToFileW(nullptr, W(url).c_str(), W(file).c_str(), 0, nullptr));
}

}  // namespace PopMgr::plat
