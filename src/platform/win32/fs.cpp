/*
 * Wraps Win32 calls for module paths, existence tests, folder creation, deletion, file sizes,
 * appending and profile files behind UTF-16 string views. Each view is first copied into a
 * std::wstring, because a view need not end in the NUL that the API expects. Win32 failures come
 * back as false, an empty string, an invalid object or the caller's default, without an error
 * code. The stored module instance is the one piece of shared state, and ModuleFilePath returns an
 * empty string until it has been set.
 */
#include "platform/fs.h"

#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include "platform/win32/win32_resource.h"

#include <atomic>
#include <vector>

namespace PopMgr::plat {
namespace {

std::atomic<void*> g_instance{nullptr};

std::wstring W(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }
std::u16string U(const wchar_t* s, size_t n) {
  return std::u16string(reinterpret_cast<const char16_t*>(s), n);
}

std::u16string ModulePath(HMODULE module) {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    // A path that does not fit is cut off and the buffer size is returned, so only n below that
    // size proves the path is complete. The buffer doubles from 260 through 16640 to 33280, and a
    // path that fails there too gives an empty string.
    DWORD n = GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::u16string();
    if (n < buf.size()) return U(buf.data(), n);
    if (buf.size() >= 32768) return std::u16string();
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

void SetModuleInstance(void* instance) { g_instance.store(instance); }
void* ModuleInstance() { return g_instance.load(); }

std::u16string ModuleFilePath() {
  void* instance = g_instance.load();
  // A null handle would make GetModuleFileNameW return the executable's path, so an unset instance
  // has to be caught here.
  if (!instance) return std::u16string();
  return ModulePath(static_cast<HMODULE>(instance));
}

std::u16string ExecutableFilePath() { return ModulePath(nullptr); }

std::u16string AppDataFolder() {
  wchar_t buf[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf)))
    return std::u16string();
  // Trailing backslashes are cut, but the limit of 3 spares a drive root: "C:\Data\" becomes
  // "C:\Data" while "C:\" stays whole.
  size_t n = wcslen(buf);
  while (n > 3 && buf[n - 1] == L'\\') --n;
  return U(buf, n);
}

bool PathExists(std::u16string_view path) {
  if (path.empty()) return false;
  return PathFileExistsW(W(path).c_str()) != FALSE;
}

bool FolderExists(std::u16string_view path) {
  if (path.empty()) return false;
  DWORD attrs = GetFileAttributesW(W(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateFolderTree(std::u16string_view path) {
  if (path.empty()) return false;
  // The result is ignored because an already existing folder is also reported as an error. The
  // check afterwards decides, so an existing folder counts as success.
  SHCreateDirectoryExW(nullptr, W(path).c_str(), nullptr);
  return FolderExists(path);
}

bool DeleteFileAt(std::u16string_view path) {
  if (path.empty()) return false;
  return DeleteFileW(W(path).c_str()) != FALSE;
}

bool FileSize(std::u16string_view path, uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (path.empty() || !GetFileAttributesExW(W(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool FileSizeExclusive(std::u16string_view path, uint64_t* size) {
  if (path.empty()) return false;
  // Share mode 0 makes the open fail while another handle has the file open for reading or
  // writing. False can therefore mean "in use" as well as "missing".
  win32::UniqueFile file(CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  LARGE_INTEGER li;
  if (!GetFileSizeEx(file.get(), &li)) return false;
  *size = static_cast<uint64_t>(li.QuadPart);
  return true;
}

AppendFile AppendFile::Open(std::u16string_view path) {
  AppendFile f;
  if (path.empty()) return f;
  // Append-only access: every write lands at the end of the file, also
  // when another process appends to it at the same time.
  HANDLE h = CreateFileW(W(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) f.m_file.reset(reinterpret_cast<uintptr_t>(h));
  return f;
}

bool AppendFile::Write(const void* data, size_t size) {
  if (!valid()) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile takes a 32-bit count, so large sizes go out in pieces of at most 256 MiB: 600 MiB
    // is written as 256, 256 and 88. The loop advances by what was really written, so a short
    // write resumes where it stopped. After a failure, earlier pieces remain in the file.
    DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(m_file.get()), p, chunk, &written, nullptr) ||
        written == 0)
      return false;
    p += written;
    size -= written;
  }
  return true;
}

void AppendFileTraits::close(uintptr_t file) noexcept {
  CloseHandle(reinterpret_cast<HANDLE>(file));
}

int ProfileInt(std::u16string_view file, std::u16string_view section, std::u16string_view key,
               int defaultValue) {
  return static_cast<int>(
      GetPrivateProfileIntW(W(section).c_str(), W(key).c_str(), defaultValue, W(file).c_str()));
}

bool WriteProfileText(std::u16string_view file, std::u16string_view section,
                      std::u16string_view key, std::u16string_view value) {
  return WritePrivateProfileStringW(W(section).c_str(), W(key).c_str(), W(value).c_str(),
                                    W(file).c_str()) != FALSE;
}

}  // namespace PopMgr::plat
