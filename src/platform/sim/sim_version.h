// Test controls of the simulated system version and architecture. Version
// resources of files are attached through sim_fs.h (SetVersionBlock).
#pragma once

#include <cstdint>

#include "platform/version.h"

namespace PopMgr::plat::sim {

// Defaults: a 32-bit Windows 10 (10.0.19045) on an x86 machine, with all
// three lookups present.
void ResetSystemVersion();
// present=false: ntdll or the function is missing.
void SetNtVersionNumbers(bool present, uint32_t major = 0, uint32_t minor = 0, uint32_t build = 0);
void SetNativeArchitecture(bool present, uint16_t architecture = kArchIntel);
// present=false: IsWow64Process2 is missing; fails=true: it fails.
void SetWow64Machines(bool present, uint16_t processMachine = kMachineUnknown,
                      uint16_t nativeMachine = kMachineI386, bool fails = false);
// Convenience profiles.
void PlayWindows10x86();
void PlayWindows10x64();    // 32-bit process under WOW64 on x64
void PlayWindows10Arm64();  // x86 emulation: native info reports x86
void PlayWindows7x86();

// Number of calls of each lookup since the last reset.
int NtVersionLookupCount();
int NativeArchitectureLookupCount();

}  // namespace PopMgr::plat::sim
