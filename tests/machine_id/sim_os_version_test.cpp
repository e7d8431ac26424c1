// The OS version check over scripted version readings: the highest of
// GetVersionExW, RtlGetVersion and the kernel file's product version, the
// kernel path, WOW64 and the one-time creation of the instance.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "machine_id/os_version.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_osversion.h"
#include "product/version_resource.h"
#include "support/wait.h"

using namespace PopMgr;

namespace {

using plat::sim::OsVersionScenario;

constexpr char16_t kNative[] = u"C:\\Windows\\System32\\ntoskrnl.exe";
// A 32-bit process on 64-bit Windows is redirected away from System32; SysNative is the alias
// through which it reaches the real folder.
constexpr char16_t kSysNative[] = u"C:\\Windows\\SysNative\\ntoskrnl.exe";

// A version resource whose product version is major.minor.build.0 (the file
// version says something else, so a mix-up shows).
std::vector<uint8_t> KernelResource(uint16_t major, uint16_t minor, uint16_t build) {
  PopMgr::VersionResourceSpec desc = PopMgr::MakeVersionSpec(1, 2, 3, 4, nullptr);
  desc.fixed.productVersionMs = PopMgr::VersionHalves(major, minor);
  desc.fixed.productVersionLs = PopMgr::VersionHalves(build, 0);
  return PopMgr::BuildVersionResource(desc);
}

// Absent by default, so an empty initialiser means that there is no kernel file to read. The path
// says where the resource is placed, which need not be where the check looks.
struct Kernel {
  bool present = false;
  uint16_t major = 0, minor = 0, build = 0;
  const char16_t* path = kNative;
};

// In these cases state is 1 when the kernel file supplied the final version and 0 when one of the
// two system calls did.
struct Expect {
  uint32_t major, minor, build;
  int32_t state;
};

class OsVersionTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::sim::ResetAll(); }

  // The first three numbers are the GetVersionExW reading, the last three the RtlGetVersion
  // reading.
  static OsVersionScenario Scenario(uint32_t major, uint32_t minor, uint32_t build,
                                    uint32_t rtlMajor, uint32_t rtlMinor, uint32_t rtlBuild) {
    OsVersionScenario s;
    s.major = major;
    s.minor = minor;
    s.build = build;
    s.rtlMajor = rtlMajor;
    s.rtlMinor = rtlMinor;
    s.rtlBuild = rtlBuild;
    return s;
  }
  // The constructor of COSVersionCheck takes all readings, so the scenario and the resource must
  // be in place before the object is created.
  static void Run(const char* what, const OsVersionScenario& s, const Kernel& k, const Expect& e) {
    plat::sim::ResetOsVersion();
    plat::sim::SetOsVersion(s);
    if (k.present) plat::sim::PutVersionResource(k.path, KernelResource(k.major, k.minor, k.build));
    COSVersionCheck check;
    EXPECT_EQ(check.m_info.dwMajorVersion, e.major) << what;
    EXPECT_EQ(check.m_info.dwMinorVersion, e.minor) << what;
    EXPECT_EQ(check.m_info.dwBuildNumber, e.build) << what;
    EXPECT_EQ(check.m_state, e.state) << what;
    // 284 bytes is the size of the extended version structure, OSVERSIONINFOEXW.
    EXPECT_EQ(check.m_info.dwOSVersionInfoSize, 284u) << what;
  }
};

TEST_F(OsVersionTest, HighestReadingWins) {
  Run("RtlGetVersion raises 6.2 to 10.0", Scenario(6, 2, 9200, 10, 0, 19045), {},
      {10, 0, 19045, 0});
  Run("kernel file at 10.0 with a higher build changes nothing", Scenario(6, 2, 9200, 10, 0, 19045),
      {true, 10, 0, 22631}, {10, 0, 19045, 0});
  Run("kernel file above both raises major, minor and build", Scenario(6, 2, 9200, 6, 3, 9600),
      {true, 10, 0, 19041}, {10, 0, 19041, 1});
  Run("lower RtlGetVersion is not taken", Scenario(6, 3, 9600, 6, 2, 9200), {}, {6, 3, 9600, 0});
  Run("higher RtlGetVersion build alone is not taken", Scenario(6, 1, 7600, 6, 1, 7601), {},
      {6, 1, 7600, 0});
  Run("lower kernel file is not taken", Scenario(10, 0, 19045, 10, 0, 19045), {true, 6, 3, 9600},
      {10, 0, 19045, 0});
}

TEST_F(OsVersionTest, MissingReadingsFallBack) {
  // A reading that is missing is passed over, and the next one is compared with the best found so
  // far.
  OsVersionScenario no_rtl = Scenario(6, 2, 9200, 10, 0, 19045);
  no_rtl.hasRtlGetVersion = false;
  Run("no RtlGetVersion", no_rtl, {}, {6, 2, 9200, 0});
  Run("no RtlGetVersion, kernel file raises", no_rtl, {true, 10, 0, 19045}, {10, 0, 19045, 1});

  OsVersionScenario no_dir = Scenario(6, 2, 9200, 6, 2, 9200);
  no_dir.windowsDir.clear();
  Run("no Windows directory", no_dir, {true, 10, 0, 19045, u""}, {6, 2, 9200, 0});

  OsVersionScenario wrong_view = Scenario(6, 1, 7601, 6, 1, 7601);
  wrong_view.wow64 = true;  // reads SysNative, the resource sits under System32
  Run("kernel file under the other folder", wrong_view, {true, 10, 0, 19045}, {6, 1, 7601, 0});
  Run("kernel file through SysNative", wrong_view, {true, 10, 0, 19045, kSysNative},
      {10, 0, 19045, 1});
}

TEST_F(OsVersionTest, Wow64OnMajorVersion5KeepsTheReportedVersion) {
  // A major version of 5 under WOW64 ends the check at once. Both other sources hold higher
  // numbers here, and the call log confirms that neither was consulted.
  OsVersionScenario xp64 = Scenario(5, 2, 3790, 6, 1, 7601);
  xp64.wow64 = true;
  Run("64-bit XP", xp64, {true, 10, 0, 19045, kSysNative}, {5, 2, 3790, 0});
  const auto calls = plat::sim::OsVersionCallLog();
  EXPECT_EQ(calls.rtlGetVersion, 0);
  EXPECT_TRUE(calls.resourceLoads.empty());

  xp64.wow64 = false;  // a native process on the same system looks further
  Run("native on 5.2", xp64, {}, {6, 1, 7601, 0});
}

TEST_F(OsVersionTest, KernelPath) {
  // A directory that already ends in a backslash gets no second one. At 259 units the directory is
  // accepted, but the result is an empty path with code 0; at 260 the call fails and leaves the
  // buffer as it was.
  struct Case {
    const char* what;
    bool wow64;
    std::u16string dir;
    int32_t result;
    std::u16string path;
  } cases[] = {
      {"native", false, u"C:\\Windows", 0, kNative},
      {"32-bit on 64-bit", true, u"C:\\Windows", 0, kSysNative},
      {"directory with a backslash", false, u"D:\\", 0, u"D:\\System32\\ntoskrnl.exe"},
      {"no directory", false, u"", COSVersionCheck::kEFail, u"unchanged"},
      {"directory of 259 units", false, std::u16string(259, u'x'), 0, u""},
      {"directory of 260 units", false, std::u16string(260, u'x'), COSVersionCheck::kEFail,
       u"unchanged"},
  };
  for (const auto& c : cases) {
    OsVersionScenario s;
    s.wow64 = c.wow64;
    s.windowsDir = c.dir;
    plat::sim::SetOsVersion(s);
    char16_t path[COSVersionCheck::kPathUnits] = u"unchanged";
    EXPECT_EQ(COSVersionCheck::GetKernelPath(path), c.result) << c.what;
    EXPECT_EQ(std::u16string(path), c.path) << c.what;
  }
}

TEST_F(OsVersionTest, IsWow64) {
  // All three flags must be true for a 1. In the last two rows the system is WOW64, but the
  // function is missing or fails, and the answer falls back to 0.
  struct Case {
    bool has, ok, wow64;
    int result;
  } cases[] = {{true, true, true, 1},
               {true, true, false, 0},
               {false, true, true, 0},
               {true, false, true, 0}};
  for (const auto& c : cases) {
    OsVersionScenario s;
    s.hasIsWow64 = c.has;
    s.isWow64Ok = c.ok;
    s.wow64 = c.wow64;
    plat::sim::SetOsVersion(s);
    EXPECT_EQ(IsWow64(), c.result) << c.has << c.ok << c.wow64;
  }
}

TEST_F(OsVersionTest, InstanceIsCreatedOnceForAllThreads) {
  // The instance outlives a single test, so one created earlier has to be dropped or this scenario
  // would not be read.
  ResetOSVersionCheckForTest();
  plat::sim::SetOsVersion(Scenario(6, 2, 9200, 10, 0, 19045));
  // Holds the threads back until all have been started, so that their first calls overlap.
  std::atomic<bool> go{false};
  std::vector<COSVersionCheck*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand and each thread writes its own element, so the results
  // need no lock; they are read after the join.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = GetOSVersionCheck();
    });
  go = true;
  testsupport::JoinAll(threads, "the threads reading the version");
  ASSERT_NE(seen[0], nullptr);
  for (COSVersionCheck* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->m_info.dwMajorVersion, 10u);
  // Equal pointers alone would not rule out a second object built and thrown away; a single
  // GetVersionExW call does.
  EXPECT_EQ(plat::sim::OsVersionCallLog().versionEx, 1);

  // Determined once: later changes of the system are not seen.
  plat::sim::SetOsVersion(Scenario(11, 0, 1, 11, 0, 1));
  EXPECT_EQ(GetOSVersionCheck(), seen[0]);
  EXPECT_EQ(GetOSVersionCheck()->m_info.dwMajorVersion, 10u);
  // Leaves no instance behind that would carry this scenario into a later test.
  ResetOSVersionCheckForTest();
}

}  // namespace
