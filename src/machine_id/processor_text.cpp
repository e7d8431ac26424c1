#include "machine_id/processor_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/locker.h"
#include "machine_id/bounded_text.h"
#include "platform/cpu.h"
#include "text/bytes.h"
#include "text/text.h"

namespace PopMgr {
namespace {

// Processor-part cache.
_BaseModule::CMutex g_cpuStringLock;
char g_cpuStringCache[128] POPMGR_GUARDED_BY(g_cpuStringLock) = {};

}  // namespace
}  // namespace PopMgr

// The operations of the version-1 id are global names; their helpers live in PopMgr.
using namespace PopMgr;

bool GetCpuString(char* out, size_t size) {
  _BaseModule::CMutexLock lock(g_cpuStringLock);
  if (g_cpuStringCache[0]) {
    if (out) CopyBounded(out, size, g_cpuStringCache);
    return true;
  }
  plat::CpuidRegs leaf0, leaf1;
  // A fault returns before the cache is touched, so the next call tries again.
  if (!plat::Cpuid(0, &leaf0) || !plat::Cpuid(1, &leaf1)) return false;
  char vendor[16] = {};
  // CPUID spreads the vendor name over EBX, EDX and ECX in that order; its 12 bytes leave the
  // zeroed tail as terminator.
  std::memcpy(vendor, &leaf0.ebx, 4);
  std::memcpy(vendor + 4, &leaf0.edx, 4);
  std::memcpy(vendor + 8, &leaf0.ecx, 4);
  if (std::strcmp(vendor, "GenuineIotel") == 0) std::strcpy(vendor, "GenuineIntel");
  char text[sizeof(g_cpuStringCache) + 32] = {};
  std::snprintf(text, sizeof(text), "%s:%08x", vendor, leaf1.edx);
  if (out) CopyBounded(out, size, text);
  CopyBounded(g_cpuStringCache, sizeof(g_cpuStringCache), out ? out : text);
  return true;
}

void PopMgr::ResetCpuStringCacheForTest() {
  _BaseModule::CMutexLock lock(g_cpuStringLock);
  g_cpuStringCache[0] = '\0';
}

namespace PopMgr {
namespace {

// The register's four bytes as the processor stores them (little-endian).
void PutRegister(char* p, uint32_t v) { StoreLe32(reinterpret_cast<uint8_t*>(p), v); }

_BaseModule::CMutex g_cpuLock;
char g_cpuCache[128] POPMGR_GUARDED_BY(
    g_cpuLock);  // at most 127 characters; empty until the first reading

}  // namespace

void GetCpuString2(std::string& cpu) {
  _BaseModule::CMutexLock lock(g_cpuLock);
  if (g_cpuCache[0] != 0) {
    cpu = g_cpuCache;
    return;
  }
  plat::CpuidRegs regs;
  plat::Cpuid(0, &regs);
  char vendor[32] = {};
  PutRegister(vendor, regs.ebx);
  PutRegister(vendor + 4, regs.edx);
  PutRegister(vendor + 8, regs.ecx);
  uint32_t signature = 0;
  if (regs.eax >= 1) {
    plat::CpuidRegs leaf1;
    plat::Cpuid(1, &leaf1);
    signature = leaf1.eax;
  }
  char brand[64] = {};
  plat::CpuidRegs ext;
  plat::Cpuid(0x80000000u, &ext);
  if (ext.eax >= 0x80000004u) {
    for (uint32_t leaf = 0; leaf < 3; ++leaf) {
      plat::CpuidRegs r;
      plat::Cpuid(0x80000002u + leaf, &r);
      PutRegister(brand + 16 * leaf, r.eax);
      PutRegister(brand + 16 * leaf + 4, r.ebx);
      PutRegister(brand + 16 * leaf + 8, r.ecx);
      PutRegister(brand + 16 * leaf + 12, r.edx);
    }
  }
  // Both buffers are longer than the registers written into them, so each
  // ends with a null.
  std::string vendorText(TrimSpaces(vendor));
  std::string brandText(TrimSpaces(brand));
  if (vendorText == "GenuineIotel") vendorText = "GenuineIntel";
  char text[160];
  std::snprintf(text, sizeof(text), "%s,%x,%s", vendorText.c_str(), signature, brandText.c_str());
  cpu = text;
  size_t n = std::min(cpu.size(), sizeof(g_cpuCache) - 1);
  std::memcpy(g_cpuCache, cpu.data(), n);
  g_cpuCache[n] = 0;
}

void ResetCpuString2CacheForTest() {
  _BaseModule::CMutexLock lock(g_cpuLock);
  g_cpuCache[0] = 0;
}

}  // namespace PopMgr
