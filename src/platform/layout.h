// What the byte layouts of Windows structures share: pointers of this target
// (4 bytes on x86, 8 on x86-64 and in the native build), aligned to their size,
// stored little-endian as the system writes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/bytes.h"

namespace PopMgr::plat {

constexpr size_t kPointerSize = sizeof(void*);

constexpr size_t AlignUp(size_t offset, size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

// A pointer field inside a structure's bytes.
inline uintptr_t LoadPointer(const uint8_t* p) {
  if constexpr (kPointerSize == 8)
    return static_cast<uintptr_t>(LoadLe32(p) | (uint64_t{LoadLe32(p + 4)} << 32));
  else
    return LoadLe32(p);
}
inline void StorePointer(uint8_t* p, uintptr_t v) {
  for (size_t i = 0; i < kPointerSize; ++i) p[i] = static_cast<uint8_t>(uint64_t{v} >> (8 * i));
}

}  // namespace PopMgr::plat
