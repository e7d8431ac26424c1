// File-system facilities: module and executable paths, the roaming
// application-data folder, files and folders, appending writers and profile
// (INI) files. Paths are full Windows paths with backslashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_resource.h"

namespace PopMgr::plat {

// Records the library's module instance handle (called by its entry point).
void SetModuleInstance(void* instance);
void* ModuleInstance();

// Full path of the library file (GetModuleFileNameW of the recorded
// instance); empty when no instance is recorded or the call fails.
std::u16string ModuleFilePath();
// Full path of the host process's executable (GetModuleFileNameW(NULL)).
std::u16string ExecutableFilePath();
// The user's roaming application-data folder (CSIDL_APPDATA), without a
// trailing backslash; empty on failure.
std::u16string AppDataFolder();

// Whether a file or folder exists at `path` (PathFileExistsW).
bool PathExists(std::u16string_view path);
// Whether `path` is an existing folder.
bool FolderExists(std::u16string_view path);
// Creates the folder and any missing parents (SHCreateDirectoryExW); true
// when the folder exists afterwards.
bool CreateFolderTree(std::u16string_view path);
// DeleteFileW.
bool DeleteFileAt(std::u16string_view path);
// Size of an existing file; false when it cannot be read.
bool FileSize(std::u16string_view path, uint64_t* size);
// Opens an existing file for reading and writing without sharing, reads its
// size and closes it; false when the open (or the size query) fails.
bool FileSizeExclusive(std::u16string_view path, uint64_t* size);

struct AppendFileTraits : OpaqueHandleTraits {
  static void close(uintptr_t file) noexcept;  // CloseHandle
};

// A file opened for appending, shared for reading and writing with other
// openers; created when missing (its folder must exist). Closed when the
// object goes. Move-only.
class AppendFile {
 public:
  AppendFile() = default;

  [[nodiscard]] static AppendFile Open(std::u16string_view path);
  bool valid() const { return m_file.valid(); }
  // Appends all bytes at the current end of the file.
  bool Write(const void* data, size_t size);
  void Close() { m_file.reset(); }

 private:
  UniqueResource<AppendFileTraits> m_file;
};

// GetPrivateProfileIntW: the integer of `key` in `section`, `defaultValue`
// when the file, section or key is missing or the value is empty.
int ProfileInt(std::u16string_view file, std::u16string_view section, std::u16string_view key,
               int defaultValue);
// WritePrivateProfileStringW: sets `key` in `section` to `value`, creating
// the file (not its folder) and the section when needed.
bool WriteProfileText(std::u16string_view file, std::u16string_view section,
                      std::u16string_view key, std::u16string_view value);

}  // namespace PopMgr::plat
