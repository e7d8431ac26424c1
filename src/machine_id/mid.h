// The machine id: a 32-character lower-case hexadecimal digest of the
// processor description, the first disk serial found and a network card's
// MAC address, cached under HKEY_LOCAL_MACHINE ("mid" holds the id followed
// by the digest of the id). Synchronous; ComputeMID must not run on two
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace PopMgr {
// Key of the cached id under HKEY_LOCAL_MACHINE, always in the 32-bit view:
// 32-bit and 64-bit hosts on one machine share the id.
constexpr char16_t kMidKeyPath[] = u"Software\\Corvid2\\Renova";
}  // namespace PopMgr

// Writes the id into out (count UTF-16 units, at most count - 2 characters
// reach it). 1 on success, 0 with nothing written when out is null or count 0.
int GetMID(char16_t* out, uint32_t count);

// Writes the id (from the cache or the hardware) into out; nothing happens
// when out is null or size is below 32.
void ComputeMID(char* out, size_t size);

// 32 lower-case hexadecimal digits of the doubly finalised MD5 of the first
// 259 bytes of text, bounded by size.
void HashMID(const char* text, char* out, size_t size);

// The cached id when "mid" holds 64 characters whose second half is the
// digest of the first (either letter case) and the id fits into out.
bool ReadCachedMID(char* out, size_t size);

// Stores id and its digest as "mid", moving a different old value to
// "mid_old". Write failures are ignored.
void WriteCachedMID(const char* id);
