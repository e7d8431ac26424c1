// Test controls of the simulated processor: a table of CPUID leaves. A leaf
// that is not in the table answers all zeros; a faulting leaf makes Cpuid
// report the fault.
#pragma once

#include <cstdint>
#include <string>

#include "platform/cpu.h"

namespace PopMgr::plat::sim {

// Empties the table and clears every fault; the call count starts again.
void ResetCpu();
void SetCpuLeaf(uint32_t leaf, const CpuidRegs& regs);
void SetCpuFault(uint32_t leaf, bool faults = true);

// Convenience: leaf 0 (highest basic leaf 0x16, vendor in EBX, EDX, ECX),
// leaf 1 (signature in EAX, features in EDX) and, when brand is not empty,
// leaves 0x80000000 to 0x80000004 with the brand (at most 48 characters).
void SetCpu(const std::string& vendor, uint32_t signature, uint32_t featuresEdx,
            const std::string& brand = std::string());

// Number of Cpuid calls since the last reset.
int CpuidCallCount();

}  // namespace PopMgr::plat::sim
