// The file version probe: the version of an executable's version resource,
// as version text on a 32-bit Windows 10 or later and as four numbers
// everywhere else.
#pragma once

#include <string>
#include <string_view>

namespace PopMgr {

// 1 when a version was found (or an empty version text was accepted), else
// 0. `out` receives the text; it is empty on failure.
int GetFileVersionString(std::u16string_view path, std::u16string* out);

// Once-computed answers about the running system.
bool IsWindows10OrLater();
bool IsNative64Bit();

// Test hook: forgets the once-computed answers so the next call computes
// them again (the simulation changes the system between tests).
void ResetSystemVersionCacheForTest();

}  // namespace PopMgr
