#include "statistics/stat_url.h"

#include <cstdint>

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

void AppendUtf8Escapes(std::u16string* out, char32_t c) {
  if (c < 0x80) {
    AppendEscape(out, static_cast<uint8_t>(c));
  } else if (c < 0x800) {
    AppendEscape(out, static_cast<uint8_t>(0xC0 | (c >> 6)));
    AppendEscape(out, static_cast<uint8_t>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    AppendEscape(out, static_cast<uint8_t>(0xE0 | (c >> 12)));
    AppendEscape(out, static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
    AppendEscape(out, static_cast<uint8_t>(0x80 | (c & 0x3F)));
  } else {
    AppendEscape(out, static_cast<uint8_t>(0xF0 | (c >> 18)));
    AppendEscape(out, static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
    AppendEscape(out, static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
    AppendEscape(out, static_cast<uint8_t>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string EncodeQueryValue(std::u16string_view value) {
  std::u16string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char32_t c = value[i];
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char16_t>(c));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < value.size() && value[i + 1] >= 0xDC00 &&
        value[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (value[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8Escapes(&out, c);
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
