// Version resources (VS_VERSIONINFO) as plain bytes: a reader that answers the
// queries of VerQueryValueW, and a builder of such blocks for tests and the
// simulation. Works on the bytes that GetFileVersionInfoW returns (the
// 32-bit, UTF-16 layout).
//
// Node layout, every node 32-bit aligned relative to the block start:
//   uint16 wLength       bytes of the node, children included
//   uint16 wValueLength  value size: bytes (binary) or UTF-16 units (text)
//   uint16 wType         0 binary, 1 text
//   char16 szKey[]       null-terminated, then padding to 4
//   value, then padding to 4, then the children
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PopMgr {

// VS_FIXEDFILEINFO, 13 little-endian 32-bit fields (52 bytes).
struct FixedFileInfo {
  static constexpr uint32_t kSignature = 0xFEEF04BD;
  static constexpr size_t kSize = 52;

  uint32_t signature = kSignature;
  uint32_t strucVersion = 0x00010000;
  uint32_t fileVersionMs = 0;
  uint32_t fileVersionLs = 0;
  uint32_t productVersionMs = 0;
  uint32_t productVersionLs = 0;
  uint32_t fileFlagsMask = 0x3F;
  uint32_t fileFlags = 0;
  uint32_t fileOs = 0x00040004;  // VOS_NT_WINDOWS32
  uint32_t fileType = 1;         // VFT_APP
  uint32_t fileSubtype = 0;
  uint32_t fileDateMs = 0;
  uint32_t fileDateLs = 0;
};

// Value of the node at `path`, as VerQueryValueW finds it: "\" is the root
// (its value is the fixed file information), components are separated by
// backslashes and compared without regard to ASCII case. `out` receives the
// value's bytes (text values: wValueLength UTF-16 units, clipped to the
// node); `isText`, when given, whether the node is a text node. Returns
// false, leaving the outputs untouched, when the path does not exist or the
// block is malformed.
bool QueryVersionValue(const std::vector<uint8_t>& block, std::u16string_view path,
                       std::vector<uint8_t>* out, bool* isText = nullptr);

// Text value at `path` (for instance "\StringFileInfo\040904b0\FileVersion"),
// up to its first null within the reported length. False when absent.
bool QueryVersionText(const std::vector<uint8_t>& block, std::u16string_view path,
                      std::u16string* out);

// Fixed file information of the root node. False (output untouched) when the
// root value is shorter than 52 bytes. The signature is not checked; callers
// that care compare it with FixedFileInfo::kSignature.
bool ReadFixedFileInfo(const std::vector<uint8_t>& block, FixedFileInfo* out);

// The (language, code page) pairs of "\VarFileInfo\Translation", in order.
// Empty when absent or shorter than one pair.
std::vector<std::pair<uint16_t, uint16_t>> ReadTranslations(const std::vector<uint8_t>& block);

// Builder of version resource blocks.
struct VersionResourceSpec {
  struct StringTable {
    std::u16string key;                                              // "llllcccc", e.g. u"080404b0"
    std::vector<std::pair<std::u16string, std::u16string>> strings;  // name, text
  };
  bool hasFixedInfo = true;
  FixedFileInfo fixed;
  // Written as "\VarFileInfo\Translation" when not empty.
  std::vector<std::pair<uint16_t, uint16_t>> translations;
  // When set, the Translation value's bytes as given (for odd sizes).
  bool useRawTranslation = false;
  std::vector<uint8_t> rawTranslation;
  std::vector<StringTable> stringTables;
};

// Packs two 16-bit halves into the most/least significant 32 bits of a version.
constexpr uint32_t VersionHalves(uint16_t high, uint16_t low) {
  return (static_cast<uint32_t>(high) << 16) | low;
}

// A resource description with file version a.b.c.d, one translation (language, code page)
// and, when `fileVersionText` is given, one string table for it holding
// "FileVersion".
VersionResourceSpec MakeVersionSpec(uint16_t a, uint16_t b, uint16_t c, uint16_t d,
                                    const std::u16string* fileVersionText,
                                    uint16_t language = 0x0804, uint16_t codePage = 0x04b0);

std::vector<uint8_t> BuildVersionResource(const VersionResourceSpec& desc);

}  // namespace PopMgr
