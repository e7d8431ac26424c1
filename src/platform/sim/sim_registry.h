// Test controls of the simulated registry: an in-memory tree per root and
// view. HKLM has a 32-bit view and a separate 64-bit view; an access mask
// without a view bit opens the process's own view (the 32-bit one unless
// SetProcess64Bit). Names compare without regard to ASCII case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace PopMgr::plat::sim {

// Default is the 32-bit view, the own view of a 32-bit process.
enum class RegView { Default, View32 = Default, View64 };

// Empties every view and makes the process 32-bit again.
void ResetRegistry();
// A 64-bit process: access masks without a view bit open the 64-bit view.
void SetProcess64Bit(bool is64);
// While false, creating keys, opening them for writing and setting values
// fail with kErrorAccessDenied (a process without the right to write HKLM).
void SetRegistryWritable(bool writable);
// Opening this key (any access) fails with kErrorAccessDenied.
void DenyKey(RegRoot root, RegView view, const std::u16string& path, bool denied = true);

void PutValue(RegRoot root, RegView view, const std::u16string& path, const std::u16string& name,
              uint32_t type, const std::vector<uint8_t>& data);
void PutString(RegRoot root, RegView view, const std::u16string& path, const std::u16string& name,
               const std::u16string& text, uint32_t type = kRegSz);
void PutKey(RegRoot root, RegView view, const std::u16string& path);
bool GetValue(RegRoot root, RegView view, const std::u16string& path, const std::u16string& name,
              uint32_t* type, std::vector<uint8_t>* data);
// The value's text up to its first null; empty when absent.
std::u16string GetString(RegRoot root, RegView view, const std::u16string& path,
                         const std::u16string& name);
bool HasValue(RegRoot root, RegView view, const std::u16string& path, const std::u16string& name);
void DeleteKey(RegRoot root, RegView view, const std::u16string& path);

// Keys currently open through RegKey: a leak shows up here.
int OpenKeyCount();
// Number of successful SetValue calls since the last reset.
int RegistryWriteCount();

}  // namespace PopMgr::plat::sim
