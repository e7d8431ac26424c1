// Helpers of the Windows tests that depend on what the system is: the
// answers of the API itself (not of the code under test), raw registry
// access in a chosen view, and a run of this program as a child for which
// Wine plays another Windows version.
#pragma once

#include <windows.h>

#include <string>

#include "support/win_process.h"

namespace wintest {

// IsWow64Process for this process: a 32-bit process on 64-bit Windows.
inline bool IsWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// Whether the running Windows is a 64-bit one.
inline bool System64Bit() { return sizeof(void*) == 8 || IsWow64(); }

inline bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// IMAGE_FILE_HEADER.Machine of a PE file; 0 when it cannot be read.
inline WORD ImageMachine(const std::wstring& path) {
  const std::string bytes = ReadAll(path);
  if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t pe = b[0x3C] | b[0x3D] << 8 | b[0x3E] << 16 | static_cast<size_t>(b[0x3F]) << 24;
  if (pe + 6 > bytes.size() || bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return 0;
  return static_cast<WORD>(b[pe + 4] | b[pe + 5] << 8);
}

// HKEY_LOCAL_MACHINE in one view (KEY_WOW64_32KEY or KEY_WOW64_64KEY).
// The text of a string value up to its first null; false when the key or the
// value is missing.
inline bool RawString(REGSAM view, const wchar_t* path, const wchar_t* name, std::wstring* text) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
    return false;
  wchar_t data[512] = {};
  DWORD size = sizeof(data) - sizeof(wchar_t);
  DWORD type = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  *text = data;
  return true;
}

inline bool PutRawString(REGSAM view, const wchar_t* path, const wchar_t* name,
                         const std::wstring& text) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

inline void DeleteRawValue(REGSAM view, const wchar_t* path, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_SET_VALUE | view, &key) != ERROR_SUCCESS)
    return;
  RegDeleteValueW(key, name);
  RegCloseKey(key);
}

// The child's side of RunPlayingVersion: the file to write the answer to,
// empty when this process is not such a child.
inline constexpr wchar_t kChildAnswerVariable[] = L"POPMGR_CHILD_ANSWER";
inline std::wstring ChildAnswerPath() {
  wchar_t path[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableW(kChildAnswerVariable, path, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(path, n) : std::wstring();
}
inline bool WriteChildAnswer(const std::string& text) {
  const std::wstring path = ChildAnswerPath();
  const UniqueFile f(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!f) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  return ok && written == text.size();
}

// Runs this program's disabled test `test` (Suite.DISABLED_Name) in a child
// process after asking Wine to play `version` ("win10", "win7", "winxp64",
// ...) for this program (HKCU\Software\Wine\AppDefaults\<exe>\Version; real
// Windows ignores the key). Returns what the child wrote with
// WriteChildAnswer, or a text that says why there is none.
inline std::string RunPlayingVersion(const wchar_t* version, const wchar_t* test) {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring exe_name = exe;
  exe_name = exe_name.substr(exe_name.find_last_of(L"\\/") + 1);
  const std::wstring key = L"Software\\Wine\\AppDefaults\\" + exe_name;
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                      nullptr) != ERROR_SUCCESS)
    return "no AppDefaults key";
  RegSetValueExW(k, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                 static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
  RegCloseKey(k);

  const std::wstring out = TempFile(L"popmgr-child");
  const std::wstring log = TempFile(L"popmgr-child-log");
  SetEnvironmentVariableW(kChildAnswerVariable, out.c_str());
  std::string answer;
  {
    Process child(exe_name, L"--gtest_also_run_disabled_tests --gtest_filter=" + std::wstring(test),
                  log);
    SetEnvironmentVariableW(kChildAnswerVariable, nullptr);
    const long code = child.Ok() ? child.WaitExit(60000) : -2;
    if (code == 0)
      answer = ReadAll(out);
    else if (code == -2)
      answer = "no child";
    else
      answer = (code == -1 ? "timed out" : "exit " + std::to_string(code)) + ":\n" + ReadAll(log);
  }
  DeleteFileW(out.c_str());
  DeleteFileW(log.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
  return answer;
}

}  // namespace wintest
