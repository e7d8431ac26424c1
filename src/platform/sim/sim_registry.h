// Test controls of the simulated registry: an in-memory tree per root and
// view. HKLM has a 32-bit view (also the default view of this 32-bit module)
// and a separate 64-bit view; names compare without regard to ASCII case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace PopMgr::plat::sim {

enum class RegView { Default, View64 };

void ResetRegistry();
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
