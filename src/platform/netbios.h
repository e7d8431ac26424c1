// NetBIOS requests through the Netbios entry point of Netapi32.dll from the
// system directory, looked up on first use and kept for the process. The
// control block is passed as the bytes of this target's NCB (64 bytes on x86,
// 96 on x86-64).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/layout.h"

namespace PopMgr::plat {

// NCB: its two pointers and its event handle are kPointerSize bytes.
constexpr size_t kNcbCommand = 0;
constexpr size_t kNcbRetcode = 1;
constexpr size_t kNcbLsn = 2;
constexpr size_t kNcbNum = 3;
constexpr size_t kNcbBuffer = kPointerSize;               // pointer, set from the buffer argument
constexpr size_t kNcbLength = kNcbBuffer + kPointerSize;  // WORD, set from the length argument
constexpr size_t kNcbCallname = kNcbLength + 2;           // 16 bytes
constexpr size_t kNcbName = kNcbCallname + 16;            // 16 bytes
constexpr size_t kNcbRto = kNcbName + 16;
constexpr size_t kNcbSto = kNcbRto + 1;
constexpr size_t kNcbPost = AlignUp(kNcbSto + 1, kPointerSize);  // completion routine
constexpr size_t kNcbLanaNum = kNcbPost + kPointerSize;
constexpr size_t kNcbCmdCplt = kNcbLanaNum + 1;
constexpr size_t kNcbReserve = kNcbCmdCplt + 1;
constexpr size_t kNcbReserveSize = kPointerSize == 8 ? 18 : 10;
constexpr size_t kNcbEvent = AlignUp(kNcbReserve + kNcbReserveSize, kPointerSize);  // HANDLE
constexpr size_t kNcbSize = kNcbEvent + kPointerSize;
static_assert(kNcbSize == (kPointerSize == 8 ? 96 : 64), "NCB: 64 bytes on x86, 96 on x86-64");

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
