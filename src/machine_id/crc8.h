// CRC-8/MAXIM (Dallas/Maxim 1-Wire): polynomial 0x31 processed bit-reversed
// (0x8C), initial value 0, no final XOR. Check value of "123456789" is 0xA1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace PopMgr {

uint8_t Crc8Maxim(const void* data, size_t size);

inline uint8_t Crc8Maxim(std::string_view text) { return Crc8Maxim(text.data(), text.size()); }

}  // namespace PopMgr
