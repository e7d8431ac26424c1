// Building blocks of the statistics URL: the encoding of the values put into
// the query and the replacement of "{name}" placeholders.
#pragma once

#include <string>
#include <string_view>

namespace PopMgr {

// Percent-encodes `value` for a query: the characters that RFC 3986 leaves
// unreserved (ALPHA, DIGIT, "-", ".", "_", "~") stay, every other character
// becomes the "%XX" escapes of its UTF-8 bytes (upper-case hexadecimal). A
// lone surrogate is encoded as U+FFFD.
std::u16string EncodeQueryValue(std::u16string_view value);

// Replaces every occurrence of `placeholder` in `text` by `value`, unless its
// first occurrence is at the very start of the text (or there is none), in
// which case the text stays as it is. Returns whether anything was replaced.
bool ReplacePlaceholder(std::u16string* text, std::u16string_view placeholder,
                        std::u16string_view value);

}  // namespace PopMgr
