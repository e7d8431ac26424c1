/*
 * Converts text between UTF-16 and a code page in two passes: the first call measures, the second
 * fills a string of that size. Empty input and failure both give an empty string.
 */
#include "platform/codepage.h"

#include <windows.h>

namespace PopMgr::plat {

uint32_t AnsiCodePage() { return GetACP(); }

std::string WideToMultiByte(uint32_t codePage, std::u16string_view text) {
  // The system call rejects a length of 0, so empty text is answered here.
  if (text.empty()) return std::string();
  const wchar_t* src = reinterpret_cast<const wchar_t*>(text.data());
  // The explicit length means the text needs no terminator and none is counted in n.
  int n = WideCharToMultiByte(codePage, 0, src, static_cast<int>(text.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  n = WideCharToMultiByte(codePage, 0, src, static_cast<int>(text.size()), &out[0], n, nullptr,
                          nullptr);
  if (n <= 0) return std::string();
  out.resize(static_cast<size_t>(n));
  return out;
}

std::u16string MultiByteToWide(uint32_t codePage, std::string_view text) {
  if (text.empty()) return std::u16string();
  // With flags 0, invalid bytes do not by themselves fail the call.
  int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::u16string();
  std::u16string out(static_cast<size_t>(n), u'\0');
  n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()),
                          reinterpret_cast<wchar_t*>(&out[0]), n);
  if (n <= 0) return std::u16string();
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace PopMgr::plat
