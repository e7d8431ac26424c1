// Small text helpers shared by every layer: UTF-16LE bytes, UTF-16 to UTF-8,
// ASCII case, hexadecimal digits, white space. No locale is consulted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PopMgr {

// The UTF-16LE text in `size` bytes, up to its first null unit; an odd last
// byte is ignored.
std::u16string DecodeUtf16Le(const uint8_t* data, size_t size);
inline std::u16string DecodeUtf16Le(const std::vector<uint8_t>& bytes) {
  return DecodeUtf16Le(bytes.data(), bytes.size());
}

// A null-terminated text the host hands in, in 16-bit units (wchar_t on
// Windows), as UTF-16; a null pointer gives the empty string.
template <class Unit>
std::u16string HostText(const Unit* text) {
  static_assert(sizeof(Unit) == sizeof(char16_t), "host text is UTF-16");
  if (!text) return std::u16string();
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// The UTF-16 units of the character at text[i] (i < text.size()): 2 for a
// high surrogate followed by a low one, else 1 (a lone surrogate counts as a
// character of its own).
size_t Utf16CharUnits(std::u16string_view text, size_t i);
// The UTF-8 bytes of UTF-16 text; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// ASCII case folding; every other character is left as it is.
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char16_t AsciiLower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}
constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
constexpr char16_t AsciiUpper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}
// The text with every ASCII capital in lower case.
inline std::u16string AsciiLowered(std::u16string text) {
  for (char16_t& c : text) c = AsciiLower(c);
  return text;
}
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);
// Whether `needle` occurs in `haystack`, ignoring ASCII case; an empty
// needle always does.
bool ContainsIgnoreAsciiCase(std::string_view haystack, std::string_view needle);
bool ContainsIgnoreAsciiCase(std::u16string_view haystack, std::u16string_view needle);

// Space, tab, LF, VT, FF, CR.
constexpr bool IsAsciiSpace(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Without leading and trailing IsAsciiSpace characters.
std::string_view TrimAsciiSpace(std::string_view text);
// Without leading and trailing ' ' only.
std::string_view TrimSpaces(std::string_view text);

// 0 to 15 for a hexadecimal digit of either case, else -1.
constexpr int HexDigitValue(char32_t c) {
  return (c >= '0' && c <= '9')   ? static_cast<int>(c - '0')
         : (c >= 'a' && c <= 'f') ? static_cast<int>(c - 'a' + 10)
         : (c >= 'A' && c <= 'F') ? static_cast<int>(c - 'A' + 10)
                                  : -1;
}
constexpr bool IsHexDigit(char32_t c) { return HexDigitValue(c) >= 0; }
// Appends the low `digits` nibbles of `value`, most significant first, in
// lower-case hexadecimal.
void AppendHex(std::u16string* out, uint32_t value, int digits);
void AppendHex(std::string* out, uint32_t value, int digits);
// Two lower-case hexadecimal digits per byte.
std::string HexBytes(std::string_view bytes);

}  // namespace PopMgr
