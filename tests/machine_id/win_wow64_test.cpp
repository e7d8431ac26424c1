// The machine identity as a 32-bit process sees it on a 32-bit and on a
// 64-bit Windows: the kernel file the OS version check reads, the versions
// it settles on for the Windows versions Wine plays, and the registry view
// that holds the cached ids, read back raw.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "machine_id/hardware_info.h"
#include "machine_id/mid.h"
#include "machine_id/mid2.h"
#include "machine_id/os_version.h"
#include "platform/osversion.h"
#include "product/version_resource.h"
#include "support/win_wow64.h"

using namespace PopMgr;

namespace {

std::wstring WindowsDir() {
  wchar_t dir[MAX_PATH] = {};
  UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH);
  return std::wstring(dir, n < MAX_PATH ? n : 0);
}

std::wstring Wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// ---- the kernel file ----------------------------------------------------------

TEST(Wow64Kernel, ReadThroughSysNativeOnlyOnA64BitSystem) {
  char16_t path[COSVersionCheck::kPathUnits] = {};
  ASSERT_EQ(COSVersionCheck::GetKernelPath(path), 0);
  const std::wstring kernel = Wide(std::u16string(path));
  const bool wow64 = wintest::IsWow64();
  const WORD machine = wintest::ImageMachine(kernel);
  std::printf("kernel %ls, IsWow64Process %d, image machine 0x%04x\n", kernel.c_str(), wow64,
              machine);
  EXPECT_EQ(kernel,
            WindowsDir() + (wow64 ? L"\\SysNative\\ntoskrnl.exe" : L"\\System32\\ntoskrnl.exe"));

  // The system's own kernel image: a 64-bit one on a 64-bit system.
  if (wintest::System64Bit()) {
    EXPECT_TRUE(machine == IMAGE_FILE_MACHINE_AMD64 || machine == 0xAA64) << machine;
  } else {
    EXPECT_EQ(machine, IMAGE_FILE_MACHINE_I386);
  }
  std::vector<uint8_t> resource;
  ASSERT_TRUE(plat::LoadVersionResource(path, &resource));
  FixedFileInfo fixed;
  EXPECT_TRUE(ReadFixedFileInfo(resource, &fixed));
  // Through System32 this process would get the 32-bit image instead.
  if (wow64) {
    EXPECT_EQ(wintest::ImageMachine(WindowsDir() + L"\\System32\\ntoskrnl.exe"),
              IMAGE_FILE_MACHINE_I386);
  }
}

// ---- the version settled on ---------------------------------------------------

struct Version {
  unsigned major = 0, minor = 0, build = 0;
  unsigned Level() const { return major * 10 + minor; }
  std::string Text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
  }
};

Version Of(const plat::OsVersionInfoEx& v) {
  return Version{static_cast<unsigned>(v.dwMajorVersion), static_cast<unsigned>(v.dwMinorVersion),
                 static_cast<unsigned>(v.dwBuildNumber)};
}

// Product version of the system's kernel image, read with the version API.
Version KernelFileVersion() {
  const std::wstring path = WindowsDir() + (wintest::IsWow64() ? L"\\SysNative\\ntoskrnl.exe"
                                                               : L"\\System32\\ntoskrnl.exe");
  DWORD handle = 0;
  std::vector<BYTE> block(GetFileVersionInfoSizeW(path.c_str(), &handle));
  void* p = nullptr;
  UINT len = 0;
  if (block.empty() ||
      !GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()) ||
      !VerQueryValueW(block.data(), L"\\", &p, &len) || len < sizeof(VS_FIXEDFILEINFO))
    return Version();
  const auto* f = static_cast<const VS_FIXEDFILEINFO*>(p);
  return Version{HIWORD(f->dwProductVersionMS), LOWORD(f->dwProductVersionMS),
                 HIWORD(f->dwProductVersionLS)};
}

// What a child reports: the version settled on, m_state, and what
// GetVersionExW and RtlGetVersion said.
struct Settled {
  Version result, reported, rtl;
  int state = -2;
};

bool Parse(const std::string& text, Settled* s) {
  return std::sscanf(text.c_str(), "%u.%u.%u %d %u.%u.%u %u.%u.%u", &s->result.major,
                     &s->result.minor, &s->result.build, &s->state, &s->reported.major,
                     &s->reported.minor, &s->reported.build, &s->rtl.major, &s->rtl.minor,
                     &s->rtl.build) == 10;
}

// Runs only in a child of PlayedVersions.
TEST(Wow64OsVersion, DISABLED_ChildReport) {
  ASSERT_FALSE(wintest::ChildAnswerPath().empty());
  const COSVersionCheck* check = GetOSVersionCheck();
  plat::OsVersionInfoEx reported, rtl;
  reported.dwOSVersionInfoSize = rtl.dwOSVersionInfoSize = sizeof(reported);
  ASSERT_TRUE(plat::GetVersionInfo(&reported));
  ASSERT_TRUE(plat::RtlGetVersion(&rtl));
  ASSERT_TRUE(wintest::WriteChildAnswer(Of(check->m_info).Text() + " " +
                                        std::to_string(check->m_state) + " " + Of(reported).Text() +
                                        " " + Of(rtl).Text()));
}

// On a 64-bit Windows that reports major version 5 the reported version
// stands, although the kernel file is newer; a 32-bit Windows of version 5
// and any Windows 6 take the kernel file's higher version.
TEST(Wow64OsVersion, PlayedVersions) {
  if (!wintest::UnderWine()) GTEST_SKIP() << "only Wine plays another Windows version";
  const bool wow64 = wintest::IsWow64();
  const Version kernel = KernelFileVersion();
  std::printf("kernel file %s, IsWow64Process %d\n", kernel.Text().c_str(), wow64);
  ASSERT_GT(kernel.Level(), 60u) << "the kernel file must be newer than the played versions";

  for (const wchar_t* played : {L"winxp", L"winxp64", L"vista"}) {
    const std::string answer =
        wintest::RunPlayingVersion(played, L"Wow64OsVersion.DISABLED_ChildReport");
    std::printf("%ls: %s\n", played, answer.c_str());
    Settled s;
    ASSERT_TRUE(Parse(answer, &s)) << answer;
    ASSERT_LT(s.reported.Level(), kernel.Level()) << answer;
    if (s.reported.major == 5 && wow64) {
      EXPECT_EQ(s.result.Text(), s.reported.Text()) << answer;
      EXPECT_EQ(s.state, 0) << answer;
    } else {
      EXPECT_EQ(s.result.Text(), kernel.Text()) << answer;
      EXPECT_EQ(s.state, 1) << answer;
    }
  }
  // Wine's Windows 10 reports 6.2 through GetVersionExW (no manifest) and
  // 10.0 through RtlGetVersion: the higher one is taken, the file is older.
  const std::string answer =
      wintest::RunPlayingVersion(L"win10", L"Wow64OsVersion.DISABLED_ChildReport");
  std::printf("win10: %s\n", answer.c_str());
  Settled s;
  ASSERT_TRUE(Parse(answer, &s)) << answer;
  EXPECT_EQ(s.reported.Text().substr(0, 4), "6.2.") << answer;
  EXPECT_EQ(s.rtl.major, 10u) << answer;
  EXPECT_EQ(s.result.Text(), s.rtl.Text()) << answer;
  EXPECT_EQ(s.state, 0) << answer;
}

// ---- the cached ids in the registry ---------------------------------------------

constexpr wchar_t kMidKey[] = L"Software\\Corvid2\\Renova";
constexpr wchar_t kMid2Key[] = L"SOFTWARE\\ComCorvid";

// Both keys exist in both views, so that opening the wrong view succeeds;
// every value is removed from both views before and after each test.
class Wow64Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    Clean();
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      for (const wchar_t* path : {kMidKey, kMid2Key}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE | view,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
      }
    }
  }
  void TearDown() override {
    Clean();
    if (wintest::System64Bit()) {  // the keys made in the 64-bit view
      for (const wchar_t* path : {kMidKey, L"Software\\Corvid2", kMid2Key})
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path, KEY_WOW64_64KEY, 0);
    }
  }
  static void Clean() {
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      for (const wchar_t* name : {L"mid", L"mid_old"}) wintest::DeleteRawValue(view, kMidKey, name);
      for (const wchar_t* name : {L"m2", L"m2_old"}) wintest::DeleteRawValue(view, kMid2Key, name);
    }
  }

  // The value is in the 32-bit view; on a 64-bit system that is the key under
  // Wow6432Node and the 64-bit view's own key lacks it, on a 32-bit one both
  // views name the same key.
  static void ExpectOnlyIn32BitView(const wchar_t* key, const wchar_t* name,
                                    const std::wstring& value) {
    std::wstring raw;
    EXPECT_TRUE(wintest::RawString(KEY_WOW64_32KEY, key, name, &raw)) << name;
    EXPECT_EQ(raw, value) << name;
    raw.clear();
    const bool in64 = wintest::RawString(KEY_WOW64_64KEY, key, name, &raw);
    if (wintest::System64Bit()) {
      EXPECT_FALSE(in64) << name
                         << " is in the 64-bit view: " << std::string(raw.begin(), raw.end());
      const std::wstring node =
          std::wstring(L"SOFTWARE\\Wow6432Node") + (key + wcslen(L"SOFTWARE"));
      EXPECT_TRUE(wintest::RawString(KEY_WOW64_64KEY, node.c_str(), name, &raw)) << name;
      EXPECT_EQ(raw, value) << name;
    } else {
      EXPECT_TRUE(in64) << name;
      EXPECT_EQ(raw, value) << name;
    }
  }

  static std::string Hash(const std::string& text) {
    char out[64] = {};
    HashMID(text.c_str(), out, sizeof(out));
    return out;
  }
};

TEST_F(Wow64Registry, MidAndMidOld) {
  const std::string old(63, 'a');
  ASSERT_TRUE(wintest::PutRawString(KEY_WOW64_32KEY, kMidKey, L"mid", Wide(old)));
  char id[260] = {};
  ComputeMID(id, sizeof(id));
  ExpectOnlyIn32BitView(kMidKey, L"mid", Wide(id + Hash(id)));
  ExpectOnlyIn32BitView(kMidKey, L"mid_old", Wide(old));

  // A cache in the 64-bit view is another machine's business on a 64-bit
  // system; on a 32-bit one it replaces the value just stored.
  const std::string other = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(wintest::PutRawString(KEY_WOW64_64KEY, kMidKey, L"mid", Wide(other + Hash(other))));
  char cached[64] = {};
  ASSERT_TRUE(ReadCachedMID(cached, sizeof(cached)));
  EXPECT_EQ(std::string(cached), wintest::System64Bit() ? std::string(id) : other);
}

TEST_F(Wow64Registry, M2AndM2Old) {
  std::u16string ids[2];
  const char* macs[2] = {"001122AABBCC", "001122AABBCD"};
  for (int i = 0; i < 2; ++i) {
    HardwareInfo hw;
    hw.mac = macs[i];
    hw.flags = HW_MAC;
    ASSERT_EQ(BuildMID2(hw, &ids[i], 1), 1);
  }
  ASSERT_EQ(WriteCachedMID2(ids[0], ids[1]), 1);
  ExpectOnlyIn32BitView(kMid2Key, L"m2", Wide(ids[0]));
  ExpectOnlyIn32BitView(kMid2Key, L"m2_old", Wide(ids[1]));
  std::u16string cached;
  int isGuid = -1;
  ASSERT_EQ(ReadCachedMID2(&cached, &isGuid), 1);
  EXPECT_EQ(cached, ids[0]);

  // GetMID2 serves the stored id (no elevation) or stores its own (elevated).
  char16_t buffer[50] = {};
  ASSERT_EQ(GetMID2(buffer, 50), kSOk);
  ExpectOnlyIn32BitView(kMid2Key, L"m2", Wide(std::u16string(buffer)));
}

}  // namespace
