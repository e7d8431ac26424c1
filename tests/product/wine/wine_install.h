// Windows tests: a throw-away installation of the product under %TEMP%, with
// a copy of the fixture DLL playing the library (its module handle recorded
// as the library's) and, optionally, the viewer fixture beside it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/win_process.h"

namespace wine_install {

namespace plat = PopMgr::plat;

inline std::wstring FixtureDir() {
  std::wstring dir = POPMGR_FIXTURE_DIR;
  // The fixture folder may be given with forward slashes; backslashes make it match the names the
  // constructor appends to it.
  for (wchar_t& c : dir)
    if (c == L'/') c = L'\\';
  return dir;
}

// Copies unit by unit: wchar_t has 16 bits on Windows, so surrogate pairs come through unchanged.
inline std::u16string U(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

// %TEMP%\popmgr_<tag>_<pid>\Vistra\bin\PopMgrSub.dll and, with the viewer,
// %TEMP%\popmgr_<tag>_<pid>\Vistra\VistraViewer.exe.
class Installation {
 public:
  Installation(const wchar_t* tag, bool with_viewer) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its result with a backslash, so none is added; the process id keeps test
    // programs running at the same time apart.
    m_root = std::wstring(temp) + L"popmgr_" + tag + L"_" + std::to_wstring(GetCurrentProcessId());
    m_product = m_root + L"\\Vistra";
    m_bin = m_product + L"\\bin";
    // CreateDirectoryW makes one level per call, so the parent comes first.
    CreateDirectoryW(m_root.c_str(), nullptr);
    CreateDirectoryW(m_product.c_str(), nullptr);
    CreateDirectoryW(m_bin.c_str(), nullptr);
    m_library = m_bin + L"\\PopMgrSub.dll";
    m_viewer = m_product + L"\\VistraViewer.exe";
    // FALSE lets the copy overwrite a file of that name.
    m_ok = CopyFileW((FixtureDir() + L"\\popmgr_module_fixture.dll").c_str(), m_library.c_str(),
                     FALSE) != FALSE;
    if (with_viewer)
      m_ok = m_ok && CopyFileW((FixtureDir() + L"\\vistra_viewer_fixture.exe").c_str(),
                               m_viewer.c_str(), FALSE) != FALSE;
    // Loaded by its full path, so that the module handle leads back to the copy in bin.
    m_module = m_ok ? LoadLibraryW(m_library.c_str()) : nullptr;
    m_ok = m_ok && m_module != nullptr;
    plat::SetModuleInstance(m_module);
  }
  // Undoes the constructor in reverse. Windows does not delete a DLL that is still loaded, so
  // FreeLibrary precedes DeleteFileW, and a folder must be empty before RemoveDirectoryW takes it.
  ~Installation() {
    plat::SetModuleInstance(nullptr);
    if (m_module) FreeLibrary(m_module);
    DeleteFileW(m_library.c_str());
    DeleteFileW(m_viewer.c_str());
    RemoveDirectoryW(m_bin.c_str());
    RemoveDirectoryW(m_product.c_str());
    RemoveDirectoryW(m_root.c_str());
  }
  // A copy would free the module and delete the folders a second time.
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  bool Ok() const { return m_ok; }
  const std::wstring& Library() const { return m_library; }
  const std::wstring& Viewer() const { return m_viewer; }
  const std::wstring& Bin() const { return m_bin; }

 private:
  std::wstring m_root, m_product, m_bin, m_library, m_viewer;
  HMODULE m_module = nullptr;
  bool m_ok = false;
};

}  // namespace wine_install
