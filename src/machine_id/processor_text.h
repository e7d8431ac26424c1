// Processor description of the version-2 machine id.
#pragma once

#include <string>

namespace PopMgr {

// "vendor,signature,brand" from CPUID, cached for the process.
void GetCpuString2(std::string& cpu);

// Tests only: empties the processor-text cache.
void ResetCpuString2CacheForTest();

}  // namespace PopMgr
