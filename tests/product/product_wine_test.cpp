// Windows (Wine) tests with the real API: the viewer fixture's version
// resource, product recognition from a loaded library's path, and "PID" from
// the registry's 32-bit view.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>

#include "platform/fs.h"
#include "platform/version.h"
#include "product/file_version.h"
#include "product/product.h"
#include "product/version_resource.h"
#include "wine/wine_install.h"

using namespace PopMgr;
using wine_install::Installation;
using wine_install::U;

// The reader's offsets against the SDK's structure.
static_assert(sizeof(VS_FIXEDFILEINFO) == FixedFileInfo::kSize, "VS_FIXEDFILEINFO size");
static_assert(offsetof(VS_FIXEDFILEINFO, dwFileVersionMS) == 8, "dwFileVersionMS");
static_assert(offsetof(VS_FIXEDFILEINFO, dwFileVersionLS) == 12, "dwFileVersionLS");
static_assert(offsetof(VS_FIXEDFILEINFO, dwFileFlags) == 28, "dwFileFlags");
static_assert(offsetof(VS_FIXEDFILEINFO, dwFileDateLS) == 48, "dwFileDateLS");

namespace {

const std::wstring kViewerFixture = wine_install::FixtureDir() + L"\\vistra_viewer_fixture.exe";

TEST(WineVersionResource, ParserAgreesWithVerQueryValue) {
  std::vector<uint8_t> block;
  ASSERT_TRUE(plat::ReadFileVersionBlock(U(kViewerFixture), &block));

  void* p = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &p, &len));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
  FixedFileInfo info;
  ASSERT_TRUE(ReadFixedFileInfo(block, &info));
  EXPECT_EQ(info.signature, fixed->dwSignature);
  EXPECT_EQ(info.file_version_ms, fixed->dwFileVersionMS);
  EXPECT_EQ(info.file_version_ls, fixed->dwFileVersionLS);
  EXPECT_EQ(info.file_version_ms, VersionHalves(3, 1));
  EXPECT_EQ(info.file_version_ls, VersionHalves(4, 2));
  EXPECT_EQ(info.file_os, fixed->dwFileOS);

  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &p, &len));
  std::vector<uint8_t> ours;
  ASSERT_TRUE(QueryVersionValue(block, u"\\VarFileInfo\\Translation", &ours));
  EXPECT_EQ(ours, std::vector<uint8_t>(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + len));

  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\080404b0\\FileVersion", &p, &len));
  std::u16string text;
  ASSERT_TRUE(QueryVersionText(block, u"\\StringFileInfo\\080404b0\\FileVersion", &text));
  EXPECT_EQ(text, u"3, 1, 4, 1 beta");
  EXPECT_EQ(std::wstring(static_cast<wchar_t*>(p)), L"3, 1, 4, 1 beta");
  EXPECT_FALSE(QueryVersionValue(block, u"\\StringFileInfo\\040904b0\\FileVersion", &ours));
}

TEST(WineVersionProbe, ChoosesByTheRunningSystem) {
  // The answers of the running system decide the form.
  plat::NtVersionNumbers nt;
  bool has_nt = plat::GetNtVersionNumbers(&nt);
  std::cout << "system " << nt.major << "." << nt.minor << " found=" << has_nt
            << " windows10=" << IsWindows10OrLater() << " native64=" << IsNative64Bit() << "\n";
  EXPECT_EQ(IsWindows10OrLater(), has_nt && (nt.major >= 10 || (nt.major == 6 && nt.minor == 4)));
  std::u16string out;
  EXPECT_EQ(GetFileVersionString(U(kViewerFixture), &out), 1);
  if (IsWindows10OrLater() && !IsNative64Bit())
    EXPECT_EQ(out, u"3.1.4.1beta");
  else
    EXPECT_EQ(out, u"3.1.4.2");

  // A program without a version resource.
  EXPECT_EQ(GetFileVersionString(U(wine_install::FixtureDir() + L"\\popmgr_module_fixture.dll"), &out), 0);
  EXPECT_EQ(out, u"");
  EXPECT_EQ(GetFileVersionString(u"C:\\no\\such.exe", &out), 0);
}

TEST(WineProduct, RecognisedFromTheLibraryPath) {
  Installation install(L"product", true);
  ASSERT_TRUE(install.ok());
  EXPECT_EQ(plat::ModuleFilePath(), U(install.library()));
  EXPECT_TRUE(IsViewerPresent());
  EXPECT_EQ(DetectProduct(1), 62);
  EXPECT_EQ(DetectProduct(0), 0);
  EXPECT_EQ(DetectProduct(-1), 0);
  EXPECT_EQ(GetProductShortCode(1), u"zelt");
  std::u16string version = GetViewerVersion(1);
  EXPECT_TRUE(version == u"3.1.4.1beta" || version == u"3.1.4.2") << std::string(version.begin(), version.end());

  std::u16string appdata = plat::AppDataFolder();
  ASSERT_FALSE(appdata.empty());
  EXPECT_EQ(GetProductConfigFile(1), appdata + u"\\sh\\sh.set");
  EXPECT_TRUE(plat::FolderExists(appdata + u"\\sh"));
  EXPECT_EQ(GetProductDataFolder(1), appdata + u"\\Vistra");
  EXPECT_TRUE(plat::FolderExists(appdata + u"\\Vistra"));

  // The profile file round trip that the statistics use.
  std::u16string ini = GetProductConfigFile(1);
  ASSERT_TRUE(plat::WriteProfileText(ini, u"statistic", u"stat_rand", u"42"));
  EXPECT_EQ(plat::ProfileInt(ini, u"statistic", u"stat_rand", 0), 42);
  plat::DeleteFileAt(ini);
}

TEST(WineProduct, NothingWithoutTheViewer) {
  Installation install(L"noviewer", false);
  ASSERT_TRUE(install.ok());
  EXPECT_FALSE(IsViewerPresent());
  EXPECT_EQ(DetectProduct(1), 0);
  EXPECT_EQ(GetProductConfigFile(1), u"");
  EXPECT_EQ(GetViewerVersion(1), u"");
  EXPECT_EQ(GetProductPid(1), u"");
}

// HKLM\SOFTWARE\Vistra in the 32-bit view, removed again afterwards.
class WinePid : public ::testing::Test {
 protected:
  void SetUp() override {
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vistra", 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_32KEY, nullptr, &m_key,
                              nullptr);
    ASSERT_EQ(rc, ERROR_SUCCESS);
  }
  void TearDown() override {
    if (m_key) {
      RegDeleteValueW(m_key, L"PID");
      RegCloseKey(m_key);
    }
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vistra", KEY_WOW64_32KEY, 0);
  }
  void Put(DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetValueExW(m_key, L"PID", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }
  HKEY m_key = nullptr;
};

TEST_F(WinePid, ReadFromTheRealRegistry) {
  Installation install(L"pid", true);
  ASSERT_TRUE(install.ok());
  const wchar_t pid[] = L"wine-pid-62";
  Put(REG_SZ, pid, sizeof(pid));
  EXPECT_EQ(GetProductPid(1), u"wine-pid-62");
  const wchar_t expand[] = L"%SystemRoot%\\x";
  Put(REG_EXPAND_SZ, expand, sizeof(expand));
  EXPECT_EQ(GetProductPid(1), u"%SystemRoot%\\x");
  DWORD number = 62;
  Put(REG_DWORD, &number, sizeof(number));
  EXPECT_EQ(GetProductPid(1), u"");
  std::wstring long_text(259, L'7');
  Put(REG_SZ, long_text.c_str(), static_cast<DWORD>((long_text.size() + 1) * 2));
  EXPECT_EQ(GetProductPid(1), U(long_text));
  long_text += L'7';
  Put(REG_SZ, long_text.c_str(), static_cast<DWORD>((long_text.size() + 1) * 2));
  EXPECT_EQ(GetProductPid(1), u"");
}

// Child mode: writes what the probe answers in this process to `out`.
int RunProbe(const wchar_t* out) {
  std::u16string version;
  int result = GetFileVersionString(U(kViewerFixture), &version);
  std::string text = std::to_string(result) + " " + std::to_string(IsWindows10OrLater()) + " " +
                     std::to_string(IsNative64Bit()) + " " + std::string(version.begin(), version.end());
  plat::DeleteFileAt(reinterpret_cast<const char16_t*>(out));
  plat::AppendFile file = plat::AppendFile::Open(reinterpret_cast<const char16_t*>(out));
  return file.valid() && file.Write(text.data(), text.size()) ? 0 : 3;
}

// Runs this program in child mode after asking Wine to play `version` for it
// (HKCU\Software\Wine\AppDefaults\<exe>\Version); real Windows ignores
// the key and the child reports the real system.
std::string ProbeInChild(const wchar_t* version) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring exe_name = exe;
  exe_name = exe_name.substr(exe_name.rfind(L'\\') + 1);
  std::wstring key = L"Software\\Wine\\AppDefaults\\" + exe_name;
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                      nullptr) != ERROR_SUCCESS)
    return "no key";
  RegSetValueExW(k, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                 static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
  RegCloseKey(k);

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring out = std::wstring(temp) + L"popmgr_probe_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  std::wstring command = L"\"" + std::wstring(exe) + L"\" --probe \"" + out + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  std::string answer = "no child";
  if (CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    answer = waited == WAIT_OBJECT_0 ? wintest::ReadAll(out) : "timed out";
  }
  DeleteFileW(out.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
  return answer;
}

TEST(WineVersionProbe, PlayedWindowsVersions) {
  // result, Windows 10 or later, native 64-bit, version
  std::string win10 = ProbeInChild(L"win10");
  std::string win7 = ProbeInChild(L"win7");
  std::cout << "win10: " << win10 << "\nwin7: " << win7 << "\n";
  bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (under_wine) {
    // Windows 10 on an x86 machine (a 32-bit prefix) reads the text; on an
    // x86-64 machine (a 64-bit prefix) it does not.
    SYSTEM_INFO system = {};
    GetNativeSystemInfo(&system);
    const bool x64 = system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
    EXPECT_EQ(win10, x64 ? "1 1 1 3.1.4.2" : "1 1 0 3.1.4.1beta");
    EXPECT_EQ(win7, x64 ? "1 0 1 3.1.4.2" : "1 0 0 3.1.4.2");
  } else {
    for (const std::string& a : {win10, win7}) {
      if (a.rfind("1 1 0 ", 0) == 0) EXPECT_EQ(a, "1 1 0 3.1.4.1beta");
      else EXPECT_EQ(a.substr(a.size() < 8 ? 0 : a.size() - 8), " 3.1.4.2") << a;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--probe") {
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wargv || n != 3) return 2;
    int rc = RunProbe(wargv[2]);
    LocalFree(wargv);
    return rc;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
