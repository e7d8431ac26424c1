// Registry facility: keys owned by RegKey, values as (type, bytes), Windows
// error codes and access masks. The view bits (kKeyWow64_32Key,
// kKeyWow64_64Key) are part of the access mask, as in the Win32 API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_resource.h"

namespace PopMgr::plat {

enum class RegRoot { LocalMachine, CurrentUser };

// Error codes (the Win32 values).
constexpr long kErrorSuccess = 0;
constexpr long kErrorFileNotFound = 2;
constexpr long kErrorAccessDenied = 5;
constexpr long kErrorMoreData = 234;
constexpr long kErrorNoMoreItems = 259;

// Access masks.
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr uint32_t kKeyCreateSubKey = 0x0004;
constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
constexpr uint32_t kKeyWow64_64Key = 0x0100;
constexpr uint32_t kKeyWow64_32Key = 0x0200;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;

// Value types.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

struct RegKeyTraits : OpaqueHandleTraits {
  static void close(uintptr_t key) noexcept;  // RegCloseKey
};

// An open key; closed when the object goes. Move-only.
class RegKey {
 public:
  RegKey() = default;

  // RegOpenKeyExW. An empty path opens the root itself.
  [[nodiscard]] static RegKey Open(RegRoot root, std::u16string_view path, uint32_t access,
                                   long* error = nullptr);
  // RegCreateKeyExW with REG_OPTION_NON_VOLATILE and default security.
  [[nodiscard]] static RegKey Create(RegRoot root, std::u16string_view path, uint32_t access,
                                     long* error = nullptr);
  // Opens a subkey of this key.
  [[nodiscard]] RegKey OpenSub(std::u16string_view path, uint32_t access,
                               long* error = nullptr) const;

  bool valid() const { return m_key.valid(); }
  void Close() { m_key.reset(); }

  // RegQueryValueExW into a buffer of `capacity` bytes. On success `data`
  // holds the returned bytes; with a too-small buffer the result is
  // kErrorMoreData and `data` is left empty.
  [[nodiscard]] long QueryValue(std::u16string_view name, uint32_t* type,
                                std::vector<uint8_t>* data, uint32_t capacity) const;
  // RegSetValueExW.
  long SetValue(std::u16string_view name, uint32_t type, const void* data, uint32_t size) const;
  // RegEnumKeyExW: name of the subkey at `index`, with a name buffer of
  // `capacity` characters (terminator included).
  [[nodiscard]] long EnumSubKey(uint32_t index, std::u16string* name,
                                uint32_t capacity = 260) const;

 private:
  explicit RegKey(uintptr_t handle) : m_key(handle) {}
  UniqueResource<RegKeyTraits> m_key;
};

// Bytes of a UTF-16 string, optionally followed by its terminating null.
inline std::vector<uint8_t> RegSzBytes(std::u16string_view text, bool withNull = true) {
  std::vector<uint8_t> bytes;
  bytes.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (withNull) bytes.insert(bytes.end(), 2, 0);
  return bytes;
}

}  // namespace PopMgr::plat
