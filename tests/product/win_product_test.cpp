// Windows (Wine) tests with the real API: the viewer fixture's version
// resource and the form the probe gives on this system and on the Windows
// versions Wine plays, product recognition from a loaded library's path, and
// "PID" from the registry's 32-bit view, also on a 64-bit system.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>

#include "platform/fs.h"
#include "platform/version.h"
#include "product/file_version.h"
#include "product/product.h"
#include "product/version_resource.h"
#include "support/win_wow64.h"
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
  EXPECT_EQ(info.fileVersionMs, fixed->dwFileVersionMS);
  EXPECT_EQ(info.fileVersionLs, fixed->dwFileVersionLS);
  EXPECT_EQ(info.fileVersionMs, VersionHalves(3, 1));
  EXPECT_EQ(info.fileVersionLs, VersionHalves(4, 2));
  EXPECT_EQ(info.fileOs, fixed->dwFileOS);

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

// The form the probe gives for the viewer fixture: its version text only on
// a 32-bit Windows 10 or later, its numbers everywhere else.
std::u16string ExpectedForm(bool windows10, bool system64) {
  return windows10 && !system64 ? u"3.1.4.1beta" : u"3.1.4.2";
}

TEST(WineVersionProbe, ChoosesByTheRunningSystem) {
  plat::NtVersionNumbers nt;
  bool has_nt = plat::GetNtVersionNumbers(&nt);
  std::cout << "system " << nt.major << "." << nt.minor << " found=" << has_nt
            << " windows10=" << IsWindows10OrLater() << " native64=" << IsNative64Bit()
            << " wow64=" << wintest::IsWow64() << "\n";
  EXPECT_EQ(IsWindows10OrLater(), has_nt && (nt.major >= 10 || (nt.major == 6 && nt.minor == 4)));
  EXPECT_EQ(IsNative64Bit(), wintest::System64Bit());
  std::u16string out;
  EXPECT_EQ(GetFileVersionString(U(kViewerFixture), &out), 1);
  EXPECT_EQ(out, ExpectedForm(IsWindows10OrLater(), wintest::System64Bit()));

  // A program without a version resource.
  EXPECT_EQ(
      GetFileVersionString(U(wine_install::FixtureDir() + L"\\popmgr_module_fixture.dll"), &out),
      0);
  EXPECT_EQ(out, u"");
  EXPECT_EQ(GetFileVersionString(u"C:\\no\\such.exe", &out), 0);
}

TEST(WineProduct, RecognisedFromTheLibraryPath) {
  Installation install(L"product", true);
  ASSERT_TRUE(install.Ok());
  EXPECT_EQ(plat::ModuleFilePath(), U(install.Library()));
  EXPECT_TRUE(IsViewerPresent());
  EXPECT_EQ(DetectProduct(1), 62);
  EXPECT_EQ(DetectProduct(0), 0);
  EXPECT_EQ(DetectProduct(-1), 0);
  EXPECT_EQ(GetProductShortCode(1), u"zelt");
  std::u16string version = GetViewerVersion(1);
  EXPECT_TRUE(version == u"3.1.4.1beta" || version == u"3.1.4.2")
      << std::string(version.begin(), version.end());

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
  ASSERT_TRUE(install.Ok());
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
    wintest::DeleteRawValue(KEY_WOW64_64KEY, L"SOFTWARE\\Vistra", L"PID");
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vistra", KEY_WOW64_64KEY, 0);
  }
  void Put(DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetValueExW(m_key, L"PID", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }
  HKEY m_key = nullptr;
};

TEST_F(WinePid, ReadFromTheRealRegistry) {
  Installation install(L"pid", true);
  ASSERT_TRUE(install.Ok());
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

// On a 64-bit system the 64-bit view's key is another one (the 32-bit view's
// lies under Wow6432Node) and its "PID" is not read; on a 32-bit system the
// view bits are ignored and both name the same key.
TEST_F(WinePid, OnlyThe32BitViewCounts) {
  Installation install(L"pid64", true);
  ASSERT_TRUE(install.Ok());
  const bool system64 = wintest::System64Bit();
  ASSERT_TRUE(wintest::PutRawString(KEY_WOW64_64KEY, L"SOFTWARE\\Vistra", L"PID", L"pid-64"));
  EXPECT_EQ(GetProductPid(1), system64 ? u"" : u"pid-64");
  const wchar_t pid[] = L"pid-32";
  Put(REG_SZ, pid, sizeof(pid));
  EXPECT_EQ(GetProductPid(1), u"pid-32");
  std::wstring raw;
  ASSERT_TRUE(wintest::RawString(KEY_WOW64_64KEY, L"SOFTWARE\\Vistra", L"PID", &raw));
  EXPECT_EQ(raw, system64 ? L"pid-64" : L"pid-32");
  if (system64) {
    ASSERT_TRUE(
        wintest::RawString(KEY_WOW64_64KEY, L"SOFTWARE\\Wow6432Node\\Vistra", L"PID", &raw));
    EXPECT_EQ(raw, L"pid-32");
  }
}

// Runs only in a child of PlayedWindowsVersions: what the probe answers there.
TEST(WineVersionProbe, DISABLED_ChildReport) {
  ASSERT_FALSE(wintest::ChildAnswerPath().empty());
  std::u16string version;
  int result = GetFileVersionString(U(kViewerFixture), &version);
  ASSERT_TRUE(wintest::WriteChildAnswer(
      std::to_string(result) + " " + std::to_string(IsWindows10OrLater()) + " " +
      std::to_string(IsNative64Bit()) + " " + std::string(version.begin(), version.end())));
}

// Both sides of the rule on this system: Windows 10 reads the text only when
// the system is 32-bit; Windows 8.1 and 7 always give the numbers.
TEST(WineVersionProbe, PlayedWindowsVersions) {
  if (!wintest::UnderWine()) GTEST_SKIP() << "only Wine plays another Windows version";
  const bool system64 = wintest::System64Bit();
  const std::string native = system64 ? " 1 " : " 0 ";
  const struct {
    const wchar_t* version;
    bool windows10;
  } cases[] = {{L"win10", true}, {L"win81", false}, {L"win7", false}};
  for (const auto& c : cases) {
    const std::u16string form = ExpectedForm(c.windows10, system64);
    EXPECT_EQ(wintest::RunPlayingVersion(c.version, L"WineVersionProbe.DISABLED_ChildReport"),
              std::string("1 ") + (c.windows10 ? "1" : "0") + native +
                  std::string(form.begin(), form.end()))
        << "Wine playing " << std::string(c.version, c.version + wcslen(c.version));
  }
}

}  // namespace
