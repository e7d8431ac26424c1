// Internet facilities: the system's connectivity flags, the internet cache
// and the two urlmon downloads. Results of the downloads are HRESULTs
// (negative on failure).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace PopMgr::plat {

// Flag bits of InternetGetConnectedState.
constexpr uint32_t kConnectionModem = 0x01;  // INTERNET_CONNECTION_MODEM
constexpr uint32_t kConnectionLan = 0x02;    // INTERNET_CONNECTION_LAN
constexpr uint32_t kConnectionProxy = 0x04;  // INTERNET_CONNECTION_PROXY

// InternetGetConnectedState: false when the call fails; `flags` receives the
// connection flags either way.
bool InternetGetConnectedState(uint32_t* flags);

// DeleteUrlCacheEntryW (named apart from its macro): false when there was no entry or it could not
// be removed.
bool RemoveFromUrlCache(std::u16string_view url);

// URLDownloadToCacheFileW with a file-name buffer of 260 characters. On
// success `cacheFile` receives the name of the cache file (the caller
// deletes it when done).
int32_t UrlDownloadToCacheFile(std::u16string_view url, std::u16string* cacheFile);

// URLDownloadToFileW into `file`.
int32_t UrlDownloadToFile(std::u16string_view url, std::u16string_view file);

}  // namespace PopMgr::plat
