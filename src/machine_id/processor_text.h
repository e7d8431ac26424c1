// Processor descriptions of the machine ids, each cached for the process.
#pragma once

#include <cstddef>
#include <string>

// Version 1: "vendor:features" from CPUID leaves 0 and 1. False when the
// instruction faulted (out unchanged).
bool GetCpuString(char* out, size_t size);

namespace PopMgr {

// Tests only: empties the processor-part cache.
void ResetCpuStringCacheForTest();

// Version 2: "vendor,signature,brand" from CPUID.
void GetCpuString2(std::string& cpu);

// Tests only: empties the processor-text cache.
void ResetCpuString2CacheForTest();

}  // namespace PopMgr
