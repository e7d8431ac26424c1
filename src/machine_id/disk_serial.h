// Disk identities for the machine ids.
//
// Version 1: the serial number, by four methods tried in order:
// ATA IDENTIFY through SMART on each physical drive, IDENTIFY through the
// SCSI miniport of each port, the storage device descriptor, and a second
// SMART variant. Each method writes the serial text into `out` (bounded by
// `size`; a text that would not fit counts as failure) and returns true on
// success, leaving `out` untouched otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

bool ReadIdeSerial(char* out, size_t size);
bool ReadScsiSerial(char* out, size_t size);
bool ReadStorageSerial(char* out, size_t size);
bool ReadSmartSerial(char* out, size_t size);

// Serial number of 512 bytes of IDENTIFY data (256 little-endian words):
// words 10 to 19, high byte first, trailing spaces removed but for the first
// character, up to the first null.
std::string IdentifySerialText(const uint8_t* identify);

namespace PopMgr {
// Most characters the descriptor serial text may decode to (the decoding
// buffer holds 1000 bytes with the null).
constexpr size_t kStorageSerialMax = 999;
}  // namespace PopMgr

// Serial text of a storage device descriptor whose first `dataSize` bytes
// are `data`, from the text at `offset`: hexadecimal pairs when the whole
// text reads as such, else the plain text when printable, else empty; pairs
// swapped when `swap`. The text ends at its null or at the end of the data;
// an offset of 0, a negative one or one at or beyond the end gives the empty
// text; a longer result is cut at kStorageSerialMax characters.
std::string DecodeStorageSerial(const uint8_t* data, size_t dataSize, int32_t offset, bool swap);

// Version 2: serial and model of the first fixed disk.
namespace PopMgr {

// Identity of the first fixed disk (drives 0 to 15): ATA serial and model,
// else descriptor serial, vendor and product. 1 when `disk` was set.
int ReadDiskId(std::string& disk);

// Undoes the byte order of an ATA text in place: drops leading spaces when
// an even remainder is left, then swaps the bytes of every pair.
void FixAtaString(char* buffer, size_t length);

// Sets `disk` from a storage descriptor serial: 40 hexadecimal digits are
// decoded to 20 bytes; with `swap` the pairs are swapped (FixAtaString);
// white space is trimmed. Texts of 41 or more, or fewer than 4, characters
// leave `disk` unchanged.
void DecodeDescriptorSerial(const std::string& text, std::string& disk, int swap);

}  // namespace PopMgr
