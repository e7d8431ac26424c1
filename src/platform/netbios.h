// NetBIOS requests through the Netbios entry point of Netapi32.dll from the
// system directory, looked up on first use and kept for the process. The
// control block is passed as the 64 bytes of a 32-bit NCB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace PopMgr::plat {

// NCB (32-bit layout, 64 bytes).
constexpr size_t kNcbSize = 64;
constexpr size_t kNcbCommand = 0;
constexpr size_t kNcbRetcode = 1;
constexpr size_t kNcbLsn = 2;
constexpr size_t kNcbNum = 3;
constexpr size_t kNcbBuffer = 4;    // pointer, set from the buffer argument
constexpr size_t kNcbLength = 8;    // WORD, set from the length argument
constexpr size_t kNcbCallname = 10; // 16 bytes
constexpr size_t kNcbName = 26;     // 16 bytes
constexpr size_t kNcbLanaNum = 48;

// Commands and return codes.
constexpr uint8_t kNcbEnum = 0x37;
constexpr uint8_t kNcbReset = 0x32;
constexpr uint8_t kNcbAstat = 0x33;
constexpr uint8_t kNrcGoodRet = 0x00;
constexpr uint8_t kNrcSystem = 0x40;

// LANA_ENUM: a count byte and the adapter numbers (256 bytes in all).
constexpr size_t kLanaEnumSize = 256;
constexpr size_t kLanaEnumLength = 0;
constexpr size_t kLanaEnumLana = 1;
// ADAPTER_STATUS (60 bytes); the adapter address comes first.
constexpr size_t kAdapterStatusSize = 60;
constexpr size_t kAdapterStatusAddress = 0;  // 6 bytes
// NAME_BUFFER entries that follow ADAPTER_STATUS.
constexpr size_t kNameBufferSize = 18;

// Sends one request. `ncb` holds kNcbSize bytes; its buffer pointer and
// length fields are taken from `buffer` and `length`, and the answered block
// is copied back (with those fields cleared). Returns the NCB's return code,
// kNrcSystem when the entry point cannot be found.
uint8_t Netbios(uint8_t* ncb, void* buffer, uint16_t length);

}  // namespace PopMgr::plat
