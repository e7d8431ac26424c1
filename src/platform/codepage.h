// Code-page conversions between UTF-16 and 8-bit text
// (WideCharToMultiByte / MultiByteToWideChar).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace PopMgr::plat {

constexpr uint32_t kCodePageAnsi = 0;        // CP_ACP
constexpr uint32_t kCodePageThreadAnsi = 3;  // CP_THREAD_ACP
constexpr uint32_t kCodePageGbk = 936;       // Chinese Simplified
constexpr uint32_t kCodePageUtf8 = 65001;

// The system ANSI code page (GetACP).
uint32_t AnsiCodePage();

// UTF-16 to `codePage`. Characters the code page cannot hold become its
// default character ("?"); an unknown code page gives the empty string.
std::string WideToMultiByte(uint32_t codePage, std::u16string_view text);
// `codePage` to UTF-16; invalid bytes become U+FFFD or the code page's
// default as the system does.
std::u16string MultiByteToWide(uint32_t codePage, std::string_view text);

inline std::string WideToAnsi(std::u16string_view text) {
  return WideToMultiByte(kCodePageAnsi, text);
}
inline std::u16string AnsiToWide(std::string_view text) {
  return MultiByteToWide(kCodePageAnsi, text);
}

}  // namespace PopMgr::plat
