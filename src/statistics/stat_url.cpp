/*
 * Turns raw UTF-16 values into ASCII text fit for a URL query and splices text into a URL
 * template. Replacement does no encoding of its own, so the caller encodes a value before passing
 * it on.
 */
#include "statistics/stat_url.h"

#include <cstdint>

#include "text/text.h"

namespace PopMgr {
namespace {

bool IsUnreserved(char32_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'-' || c == u'.' || c == u'_' || c == u'~';
}

void AppendEscape(std::u16string* out, uint8_t byte) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  out->push_back(u'%');
  out->push_back(kHex[byte >> 4]);
  out->push_back(kHex[byte & 0x0F]);
}

}  // namespace

std::u16string EncodeQueryValue(std::u16string_view value) {
  std::u16string out;
  // A lower bound only: u"é" is one unit but two UTF-8 bytes, which become the six units "%C3%A9".
  out.reserve(value.size());
  // Every unreserved character is ASCII, so it is its own UTF-8 byte.
  for (const unsigned char byte : Utf16ToUtf8(value)) {
    if (IsUnreserved(byte))
      out.push_back(static_cast<char16_t>(byte));
    else
      AppendEscape(&out, byte);
  }
  return out;
}

bool ReplacePlaceholder(std::u16string* text, std::u16string_view placeholder,
                        std::u16string_view value) {
  if (placeholder.empty()) return false;
  size_t pos = text->find(placeholder);
  if (pos == std::u16string::npos || pos == 0) return false;
  std::u16string out;
  out.reserve(text->size() + value.size());
  size_t from = 0;
  // The search runs on the untouched source and resumes behind each match, so a value that
  // contains the placeholder is not expanded again.
  for (; pos != std::u16string::npos; pos = text->find(placeholder, from)) {
    out.append(*text, from, pos - from);
    out.append(value);
    from = pos + placeholder.size();
  }
  out.append(*text, from, std::u16string::npos);
  *text = std::move(out);
  return true;
}

}  // namespace PopMgr
