// Registry values as 8-bit text, the way the ANSI registry and shell value
// functions see them: string values converted with the ANSI code page, other
// types as their raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace PopMgr {

// The value's text up to its first null. False when the value cannot be read
// or when its text and a terminating null would not fit `capacity` bytes.
bool ReadAnsiValue(const plat::RegKey& key, std::u16string_view name, size_t capacity,
                   std::string* text);

// REG_SZ of the text, with a byte count that leaves out the terminating null
// and the null right after the counted bytes, so the system stores the text
// and its null (130 bytes for 64 characters).
long WriteAnsiValue(const plat::RegKey& key, std::u16string_view name, const std::string& text);

}  // namespace PopMgr
