// Version facilities: a file's version resource and the run-time lookups
// that tell the system's version and architecture. The lookups report a
// missing library or function as false.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace PopMgr::plat {

// GetFileVersionInfoSizeW then GetFileVersionInfoW: the version-resource
// block of a file. False when the file has none (size 0), the buffer cannot
// be allocated or the read fails; `block` is then left empty.
bool ReadFileVersionBlock(std::u16string_view path, std::vector<uint8_t>* block);

struct NtVersionNumbers {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;  // as returned, high bits included
};
// "RtlGetNtVersionNumbers" looked up in "ntdll.dll" (loaded for the call and
// unloaded again). False when the library or the function is missing.
bool GetNtVersionNumbers(NtVersionNumbers* out);

// Processor architectures of SYSTEM_INFO.
constexpr uint16_t kArchIntel = 0;
constexpr uint16_t kArchArm = 5;
constexpr uint16_t kArchIa64 = 6;
constexpr uint16_t kArchAmd64 = 9;
constexpr uint16_t kArchArm64 = 12;
// "GetNativeSystemInfo" of "kernel32.dll": wProcessorArchitecture. False
// when the function is missing.
bool GetNativeArchitecture(uint16_t* architecture);

// Image file machines.
constexpr uint16_t kMachineUnknown = 0;
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMachineArm64 = 0xAA64;
// "IsWow64Process2" of "kernel32" for the current process. False when the
// function is missing or fails.
bool GetWow64Machines(uint16_t* processMachine, uint16_t* nativeMachine);

}  // namespace PopMgr::plat
