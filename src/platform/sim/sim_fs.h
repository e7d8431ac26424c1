// Test controls of the simulated file system: an in-memory tree of folders
// and files under drive roots ("C:\" and any other letter always exist),
// names compared without regard to ASCII case. Files may carry a version
// resource and a reported size that differs from the bytes they hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace PopMgr::plat::sim {

// Empties the tree and restores the defaults: application data
// C:\Users\tester\AppData\Roaming (existing), executable
// C:\Program Files\Host\host.exe, no library instance recorded.
void ResetFileSystem();

// Sets the library's path and records an instance for it (empty: none).
void SetModulePath(const std::u16string& path);
void SetExecutablePath(const std::u16string& path);
// Empty: the folder lookup fails.
void SetAppDataFolder(const std::u16string& path);

// Creates a folder with its parents.
void AddFolder(const std::u16string& path);
// Creates (or replaces) a file, creating its folders.
void AddFile(const std::u16string& path, const std::string& bytes = std::string());
bool ReadFile(const std::u16string& path, std::string* bytes);
bool FileExists(const std::u16string& path);
// The size that size queries report, instead of the bytes held; appends add
// to it. Lets a test play a huge file without storing it.
void SetReportedSize(const std::u16string& path, uint64_t size);
// Another process holds the file open, sharing reading and writing:
// exclusive opens fail, appending works.
void SetHeldOpen(const std::u16string& path, bool held = true);
// Nothing can be created inside this folder or below it.
void SetReadOnlyFolder(const std::u16string& path, bool readOnly = true);

// Attaches a version resource to a file (created when missing).
void SetVersionBlock(const std::u16string& path, const std::vector<uint8_t>& block);
// The file reports a version resource whose read fails.
void SetVersionReadFails(const std::u16string& path, bool fails = true);

// Number of file-system queries and changes made through plat:: since the
// last reset.
int FileSystemAccessCount();

}  // namespace PopMgr::plat::sim

namespace PopMgr::plat::sim::detail {
// Version resource of a sim file: 0 none, 1 present (copied to *block),
// 2 present but unreadable.
int VersionBlockOf(const std::u16string& path, std::vector<uint8_t>* block);
}  // namespace PopMgr::plat::sim::detail
