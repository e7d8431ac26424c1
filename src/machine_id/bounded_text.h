// Copies of text into fixed buffers, as the machine-id sources return it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace PopMgr {

// Bounded "%s" of text into out of `size` bytes; nothing when size is 0.
inline void CopyBounded(char* out, size_t size, const char* text) {
  if (size == 0) return;
  std::snprintf(out, size, "%s", text);
}

// Whole copy with its null; false, with out untouched, when the text would be cut.
inline bool CopyResult(const std::string& text, char* out, size_t size) {
  if (!out || text.size() + 1 > size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace PopMgr
