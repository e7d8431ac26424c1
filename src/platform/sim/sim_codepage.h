// Test controls of the simulated code pages (conversions through iconv).
#pragma once

#include <cstdint>

namespace PopMgr::plat::sim {

// The ANSI code page (CP_ACP and CP_THREAD_ACP); 936 after a reset.
void SetAnsiCodePage(uint32_t codePage);
// Conversions with this code page fail as with one that is not installed
// (0: every code page is there).
void SetMissingCodePage(uint32_t codePage);
// ANSI code page 936, every code page installed.
void ResetCodePage();

}  // namespace PopMgr::plat::sim
