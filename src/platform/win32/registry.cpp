/*
 * Opens, creates, reads, writes and enumerates registry keys through an owning handle type whose
 * traits close the key. Open, Create and OpenSub yield such an object, and the other calls work on
 * it. Results are Win32 error codes, where 0 is success, and an invalid key gives
 * ERROR_INVALID_HANDLE without reaching the API.
 */
#include "platform/registry.h"

#include <windows.h>

namespace PopMgr::plat {
namespace {

HKEY RootKey(RegRoot root) {
  // Any value other than LocalMachine selects the current user's hive.
  return root == RegRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

HKEY Key(uintptr_t key) { return reinterpret_cast<HKEY>(key); }

}  // namespace

void RegKeyTraits::close(uintptr_t key) noexcept { RegCloseKey(Key(key)); }

RegKey RegKey::Open(RegRoot root, std::u16string_view path, uint32_t access, long* error) {
  HKEY key = nullptr;
  std::u16string p(path);
  // An empty path is passed as a null subkey, which means the root key itself.
  LONG rc = RegOpenKeyExW(RootKey(root), p.empty() ? nullptr : W(p), 0, access, &key);
  if (error) *error = rc;
  return rc == ERROR_SUCCESS ? RegKey(reinterpret_cast<uintptr_t>(key)) : RegKey();
}

RegKey RegKey::Create(RegRoot root, std::u16string_view path, uint32_t access, long* error) {
  HKEY key = nullptr;
  std::u16string p(path);
  LONG rc = RegCreateKeyExW(RootKey(root), W(p), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                            nullptr, &key, nullptr);
  if (error) *error = rc;
  return rc == ERROR_SUCCESS ? RegKey(reinterpret_cast<uintptr_t>(key)) : RegKey();
}

RegKey RegKey::OpenSub(std::u16string_view path, uint32_t access, long* error) const {
  HKEY key = nullptr;
  std::u16string p(path);
  LONG rc = valid() ? RegOpenKeyExW(Key(m_key.get()), W(p), 0, access, &key) : ERROR_INVALID_HANDLE;
  if (error) *error = rc;
  return rc == ERROR_SUCCESS ? RegKey(reinterpret_cast<uintptr_t>(key)) : RegKey();
}

long RegKey::QueryValue(std::u16string_view name, uint32_t* type, std::vector<uint8_t>* data,
                        uint32_t capacity) const {
  data->clear();
  if (!valid()) return ERROR_INVALID_HANDLE;
  // Capacity 0 still allocates one byte, but the API then gets a null data pointer, so the call
  // only tests for the value and reads its type.
  std::vector<uint8_t> buffer(capacity ? capacity : 1);
  DWORD size = capacity;
  DWORD t = 0;
  std::u16string n(name);
  LONG rc = RegQueryValueExW(Key(m_key.get()), W(n), nullptr, &t,
                             capacity ? buffer.data() : nullptr, &size);
  if (type) *type = t;
  // A value larger than a nonzero capacity returns ERROR_MORE_DATA and leaves data empty, though
  // the type is still reported. The needed size is not passed on, so a caller has to retry with a
  // larger capacity.
  if (rc == ERROR_SUCCESS)
    data->assign(buffer.begin(), buffer.begin() + (size < capacity ? size : capacity));
  return rc;
}

long RegKey::SetValue(std::u16string_view name, uint32_t type, const void* data,
                      uint32_t size) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  std::u16string n(name);
  // The size is in bytes, and for string types it must include the terminating NUL.
  return RegSetValueExW(Key(m_key.get()), W(n), 0, type, static_cast<const BYTE*>(data), size);
}

long RegKey::EnumSubKey(uint32_t index, std::u16string* name, uint32_t capacity) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  std::vector<wchar_t> buffer(capacity ? capacity : 1);
  // On input this counts characters including the NUL, on output without it: a 5-character name
  // needs a capacity of 6 and comes back as 5.
  DWORD chars = capacity;
  LONG rc = RegEnumKeyExW(Key(m_key.get()), index, buffer.data(), &chars, nullptr, nullptr, nullptr,
                          nullptr);
  if (rc == ERROR_SUCCESS) name->assign(reinterpret_cast<const char16_t*>(buffer.data()), chars);
  return rc;
}

}  // namespace PopMgr::plat
