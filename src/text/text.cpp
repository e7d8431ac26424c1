/*
 * Compares, searches, trims, converts and hex-encodes text without consulting a locale. Templates
 * in the unnamed namespace hold the comparison, search and hex logic once, and thin overloads
 * expose it for narrow and UTF-16 text. Conversion to UTF-8 walks the text one character at a
 * time, joining surrogate pairs before encoding them. The functions keep no shared state.
 */
#include "text/text.h"

namespace PopMgr {
namespace {

// Folding swaps one unit for one unit, so texts of different length can be rejected before any
// unit is compared.
template <class Char>
bool EqualsFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

template <class Char>
bool ContainsFolded(std::basic_string_view<Char> haystack, std::basic_string_view<Char> needle) {
  if (needle.empty()) return true;
  // The sum stays on the left because haystack.size() - needle.size() would wrap around for a
  // needle longer than the haystack.
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (EqualsFolded(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

// `digits` may be 0 to 8: a shift of 32 or more is undefined for a 32-bit value, and 0 appends
// nothing. With value 0x2F and digits 4 the shifts are 12, 8, 4, 0 and the result is "002f".
template <class String>
void AppendHexTo(String* out, uint32_t value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    *out += static_cast<typename String::value_type>(kDigits[(value >> shift) & 0xF]);
}

constexpr bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
constexpr bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Expects a code point up to 0x10FFFF that is no surrogate, which Utf16ToUtf8 ensures. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

size_t Utf16CharUnits(std::u16string_view text, size_t i) {
  // The bounds test must come before text[i + 1] is read, as a high surrogate may be the last
  // unit.
  return IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]) ? 2 : 1;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // A lower bound: each unit yields at least one byte, and text beyond ASCII makes the string
  // grow.
  out.reserve(text.size());
  for (size_t i = 0, units = 0; i < text.size(); i += units) {
    units = Utf16CharUnits(text, i);
    char32_t c = text[i];
    // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (units == 2)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
    else if (IsSurrogate(c))
      c = 0xFFFD;
    AppendUtf8(&out, c);
  }
  return out;
}

std::u16string DecodeUtf16Le(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) { return EqualsFolded(a, b); }
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) {
  return EqualsFolded(a, b);
}
bool ContainsIgnoreAsciiCase(std::string_view haystack, std::string_view needle) {
  return ContainsFolded(haystack, needle);
}
bool ContainsIgnoreAsciiCase(std::u16string_view haystack, std::u16string_view needle) {
  return ContainsFolded(haystack, needle);
}

std::string_view TrimAsciiSpace(std::string_view text) {
  // The result is a view into the caller's text and lasts only as long as that text. Text of
  // nothing but white space ends up empty here, so the second loop does not run.
  while (!text.empty() && IsAsciiSpace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

void AppendHex(std::u16string* out, uint32_t value, int digits) { AppendHexTo(out, value, digits); }
void AppendHex(std::string* out, uint32_t value, int digits) { AppendHexTo(out, value, digits); }

std::string HexBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) AppendHexTo(&out, byte, 2);
  return out;
}

}  // namespace PopMgr
