// Test controls of the simulated code pages (conversions through iconv).
#pragma once

#include <cstdint>

namespace plat::sim {

// The ANSI code page (CP_ACP and CP_THREAD_ACP); 936 after a reset.
void SetAnsiCodePage(uint32_t code_page);
void ResetCodePage();

}  // namespace plat::sim
