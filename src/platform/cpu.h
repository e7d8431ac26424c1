// Processor identification: the CPUID instruction for one leaf (sub-leaf 0),
// executed under a guard so that a faulting instruction is reported instead
// of ending the process.
#pragma once

#include <cstdint>

namespace PopMgr::plat {

struct CpuidRegs {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Executes CPUID with EAX = leaf and ECX = 0. False when the instruction
// faulted (then *regs is left as it was).
bool Cpuid(uint32_t leaf, CpuidRegs* regs);

}  // namespace PopMgr::plat
