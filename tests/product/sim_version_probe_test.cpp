// The version-resource reader and builder, and the file version probe's
// choice between version text and numeric version.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "product/file_version.h"
#include "product/version_resource.h"
#include "sim_world.h"
#include "support/wait.h"

using namespace PopMgr;
namespace sim = plat::sim;

namespace {

const std::u16string kExe = u"C:\\Tools\\app.exe";

TEST(VersionResource, RoundTripAndLookup) {
  VersionResourceSpec desc = MakeVersionSpec(1, 2, 3, 4, nullptr);
  desc.translations = {{0x0409, 0x04b0}, {0x0804, 0x03a8}};
  desc.stringTables.push_back(
      {u"040904b0", {{u"CompanyName", u"Maker"}, {u"FileVersion", u"1, 2"}}});
  desc.stringTables.push_back({u"080403a8", {{u"FileVersion", u"x"}}});
  std::vector<uint8_t> block = BuildVersionResource(desc);
  ASSERT_EQ(block.size() % 4, 0u);

  FixedFileInfo info;
  ASSERT_TRUE(ReadFixedFileInfo(block, &info));
  EXPECT_EQ(info.signature, FixedFileInfo::kSignature);
  EXPECT_EQ(info.fileVersionMs, 0x00010002u);
  EXPECT_EQ(info.fileVersionLs, 0x00030004u);

  auto pairs = ReadTranslations(block);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1], (std::pair<uint16_t, uint16_t>(0x0804, 0x03a8)));

  std::u16string text;
  EXPECT_TRUE(QueryVersionText(block, u"\\StringFileInfo\\040904b0\\FileVersion", &text));
  EXPECT_EQ(text, u"1, 2");
  // Keys compare without regard to case; repeated backslashes are skipped.
  EXPECT_TRUE(QueryVersionText(block, u"\\stringfileinfo\\040904B0\\\\fileversion", &text));
  EXPECT_EQ(text, u"1, 2");
  EXPECT_TRUE(QueryVersionText(block, u"\\StringFileInfo\\080403a8\\FileVersion", &text));
  EXPECT_EQ(text, u"x");

  std::vector<uint8_t> value{9};
  bool is_text = false;
  EXPECT_TRUE(
      QueryVersionValue(block, u"\\StringFileInfo\\040904b0\\CompanyName", &value, &is_text));
  EXPECT_TRUE(is_text);
  EXPECT_EQ(value.size(), 12u);  // "Maker" and its null
  for (const char16_t* missing : {u"\\StringFileInfo\\040904b0\\ProductName",
                                  u"\\StringFileInfo\\04090000\\FileVersion", u"\\Nothing"}) {
    value = {9};
    EXPECT_FALSE(QueryVersionValue(block, missing, &value));
    EXPECT_EQ(value, std::vector<uint8_t>{9});  // untouched
  }
}

TEST(VersionResource, TruncatedOrCorruptBlocksStayInside) {
  std::u16string text = u"5, 6, 7, 8";
  std::vector<uint8_t> block = BuildVersionResource(MakeVersionSpec(5, 6, 7, 8, &text));
  // Every prefix, and a block whose lengths claim more than it holds, must be
  // read without leaving the buffer (ASan watches).
  for (size_t n = 0; n <= block.size(); ++n) {
    std::vector<uint8_t> part(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    FixedFileInfo info;
    std::u16string out;
    ReadFixedFileInfo(part, &info);
    QueryVersionText(part, u"\\StringFileInfo\\080404b0\\FileVersion", &out);
    ReadTranslations(part);
  }
  std::vector<uint8_t> lying = block;
  lying[2] = 0xFF;  // root value length far beyond the block
  lying[3] = 0x7F;
  FixedFileInfo info;
  EXPECT_TRUE(ReadFixedFileInfo(lying, &info));  // the clipped value still holds 52 bytes
  std::vector<uint8_t> short_root = BuildVersionResource(MakeVersionSpec(1, 1, 1, 1, nullptr));
  short_root[2] = 20;  // a root value of 20 bytes is no fixed file information
  EXPECT_FALSE(ReadFixedFileInfo(short_root, &info));
}

// One row of the probe's decision table.
struct ProbeCase {
  const char* name;
  void (*system)();
  const char16_t* text;  // null: no string table
  int expected_result;
  std::u16string expected;
};

void Win10x86() { sim::PlayWindows10x86(); }
void Win10x64() { sim::PlayWindows10x64(); }
void Win10Arm64() { sim::PlayWindows10Arm64(); }
void Win7() { sim::PlayWindows7x86(); }
void Win81() {
  sim::ResetSystemVersion();
  sim::SetNtVersionNumbers(true, 6, 3, 9600);
}
void Win10Preview() {
  sim::ResetSystemVersion();
  sim::SetNtVersionNumbers(true, 6, 4, 9841);
}
void NoNtdllLookup() {
  sim::ResetSystemVersion();
  sim::SetNtVersionNumbers(false);
}
void NoNativeInfo() {
  sim::ResetSystemVersion();
  sim::SetNativeArchitecture(false);
}
void Arm64WithoutWow64Process2() {
  sim::PlayWindows10Arm64();
  sim::SetWow64Machines(false);
}
void Arm64Wow64Process2Fails() {
  sim::PlayWindows10Arm64();
  sim::SetWow64Machines(true, plat::kMachineI386, plat::kMachineArm64, true);
}
void NativeArm64() {
  sim::ResetSystemVersion();
  sim::SetNativeArchitecture(true, plat::kArchArm64);
}
void Itanium() {
  sim::ResetSystemVersion();
  sim::SetNativeArchitecture(true, plat::kArchIa64);
}

class VersionProbe : public ::testing::TestWithParam<ProbeCase> {
 protected:
  void SetUp() override { simworld::Reset(false); }
};

TEST_P(VersionProbe, DecisionTable) {
  const ProbeCase& c = GetParam();
  c.system();
  ResetSystemVersionCacheForTest();
  std::u16string text = c.text ? c.text : u"";
  sim::SetVersionBlock(kExe,
                       BuildVersionResource(MakeVersionSpec(9, 8, 7, 6, c.text ? &text : nullptr)));
  std::u16string out = u"stale";
  EXPECT_EQ(GetFileVersionString(kExe, &out), c.expected_result);
  EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, VersionProbe,
    ::testing::Values(
        ProbeCase{"Win10x86_commas", Win10x86, u"1, 0, 0, 7", 1, u"1.0.0.7"},
        ProbeCase{"Win10x86_beta", Win10x86, u"2.1.0 beta", 1, u"2.1.0beta"},
        ProbeCase{"Win10x86_tab_stays", Win10x86, u"3.0\t1", 1, u"3.0\t1"},
        ProbeCase{"Win10x86_empty_text", Win10x86, u"", 1, u"9.8.7.6"},
        ProbeCase{"Win10x86_spaces_only", Win10x86, u"   ", 1, u"9.8.7.6"},
        ProbeCase{"Win10x86_no_strings", Win10x86, nullptr, 1, u"9.8.7.6"},
        ProbeCase{"Win10_6_4", Win10Preview, u"1, 0, 0, 7", 1, u"1.0.0.7"},
        ProbeCase{"Win10x64", Win10x64, u"1, 0, 0, 7", 1, u"9.8.7.6"},
        ProbeCase{"Win10Arm64_emulated", Win10Arm64, u"1, 0, 0, 7", 1, u"9.8.7.6"},
        ProbeCase{"Win10NativeArm64", NativeArm64, u"1, 0, 0, 7", 1, u"9.8.7.6"},
        ProbeCase{"Win10Itanium", Itanium, u"1, 0, 0, 7", 1, u"9.8.7.6"},
        ProbeCase{"Arm64_no_IsWow64Process2", Arm64WithoutWow64Process2, u"1, 0, 0, 7", 1,
                  u"1.0.0.7"},
        ProbeCase{"Arm64_IsWow64Process2_fails", Arm64Wow64Process2Fails, u"1, 0, 0, 7", 1,
                  u"1.0.0.7"},
        ProbeCase{"Win10_no_GetNativeSystemInfo", NoNativeInfo, u"1, 0, 0, 7", 1, u"1.0.0.7"},
        ProbeCase{"Win81", Win81, u"1, 0, 0, 7", 1, u"9.8.7.6"},
        ProbeCase{"Win7", Win7, u"1, 0, 0, 7", 1, u"9.8.7.6"},
        ProbeCase{"No_RtlGetNtVersionNumbers", NoNtdllLookup, u"1, 0, 0, 7", 1, u"9.8.7.6"}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

class VersionProbeFile : public ::testing::Test {
 protected:
  void SetUp() override { simworld::Reset(false); }
};

TEST_F(VersionProbeFile, NoResourceOrUnreadable) {
  std::u16string out = u"stale";
  sim::AddFile(kExe, "MZ");
  EXPECT_EQ(GetFileVersionString(kExe, &out), 0);
  EXPECT_EQ(out, u"");
  EXPECT_EQ(GetFileVersionString(u"C:\\missing.exe", &out), 0);
  sim::SetVersionBlock(kExe, BuildVersionResource(MakeVersionSpec(1, 2, 3, 4, nullptr)));
  sim::SetVersionReadFails(kExe);
  EXPECT_EQ(GetFileVersionString(kExe, &out), 0);
  EXPECT_EQ(out, u"");
}

TEST_F(VersionProbeFile, TranslationsAreTriedInOrder) {
  VersionResourceSpec desc = MakeVersionSpec(1, 2, 3, 4, nullptr);
  // The first pair has no string table, the second one has.
  desc.translations = {{0x0409, 0x04e4}, {0x0804, 0x04b0}};
  desc.stringTables.push_back({u"080404b0", {{u"FileVersion", u"4, 3"}}});
  sim::SetVersionBlock(kExe, BuildVersionResource(desc));
  std::u16string out;
  EXPECT_EQ(GetFileVersionString(kExe, &out), 1);
  EXPECT_EQ(out, u"4.3");

  // An empty text stops the search: the later pair's text is not used.
  desc.translations = {{0x0409, 0x04e4}, {0x0804, 0x04b0}};
  desc.stringTables = {{u"040904e4", {{u"FileVersion", u" "}}},
                       {u"080404b0", {{u"FileVersion", u"4, 3"}}}};
  sim::SetVersionBlock(kExe, BuildVersionResource(desc));
  EXPECT_EQ(GetFileVersionString(kExe, &out), 1);
  EXPECT_EQ(out, u"1.2.3.4");
}

TEST_F(VersionProbeFile, EmptyTextWithoutFixedInfoStillCountsAsFound) {
  VersionResourceSpec desc = MakeVersionSpec(1, 2, 3, 4, nullptr);
  desc.hasFixedInfo = false;
  desc.stringTables.push_back({u"080404b0", {{u"FileVersion", u""}}});
  sim::SetVersionBlock(kExe, BuildVersionResource(desc));
  std::u16string out = u"stale";
  EXPECT_EQ(GetFileVersionString(kExe, &out), 1);
  EXPECT_EQ(out, u"");

  desc.stringTables.clear();
  sim::SetVersionBlock(kExe, BuildVersionResource(desc));
  EXPECT_EQ(GetFileVersionString(kExe, &out), 0);
  EXPECT_EQ(out, u"");
}

TEST_F(VersionProbeFile, ShortTranslationFallsBackToNumbers) {
  VersionResourceSpec desc = MakeVersionSpec(1, 2, 3, 4, nullptr);
  desc.stringTables.push_back({u"080404b0", {{u"FileVersion", u"7, 7"}}});
  desc.useRawTranslation = true;
  desc.rawTranslation = {0x04, 0x08};  // half a pair
  sim::SetVersionBlock(kExe, BuildVersionResource(desc));
  std::u16string out;
  EXPECT_EQ(GetFileVersionString(kExe, &out), 1);
  EXPECT_EQ(out, u"1.2.3.4");
  // A trailing half pair after a whole one is ignored.
  desc.rawTranslation = {0x04, 0x08, 0xb0, 0x04, 0x09, 0x04};
  sim::SetVersionBlock(kExe, BuildVersionResource(desc));
  EXPECT_EQ(GetFileVersionString(kExe, &out), 1);
  EXPECT_EQ(out, u"7.7");
}

TEST_F(VersionProbeFile, LargeNumbersAreUnsigned) {
  sim::SetVersionBlock(kExe, BuildVersionResource(MakeVersionSpec(65535, 0, 40000, 1, nullptr)));
  std::u16string out;
  EXPECT_EQ(GetFileVersionString(kExe, &out), 1);
  EXPECT_EQ(out, u"65535.0.40000.1");
}

TEST_F(VersionProbeFile, SystemAnswersAreComputedOnce) {
  std::u16string text = u"1, 0, 0, 7";
  sim::SetVersionBlock(kExe, BuildVersionResource(MakeVersionSpec(9, 8, 7, 6, &text)));
  std::u16string out;
  EXPECT_EQ(GetFileVersionString(kExe, &out), 1);
  EXPECT_EQ(out, u"1.0.0.7");
  // The system changes under the process: the first answers stay.
  sim::PlayWindows10x64();
  EXPECT_EQ(GetFileVersionString(kExe, &out), 1);
  EXPECT_EQ(out, u"1.0.0.7");
  EXPECT_EQ(sim::NtVersionLookupCount(), 0);  // counters were reset by the profile
  EXPECT_EQ(sim::NativeArchitectureLookupCount(), 0);
}

TEST_F(VersionProbeFile, Native64BitIsNotAskedBeforeWindows10) {
  sim::PlayWindows7x86();
  ResetSystemVersionCacheForTest();
  sim::SetVersionBlock(kExe, BuildVersionResource(MakeVersionSpec(1, 2, 3, 4, nullptr)));
  std::u16string out;
  GetFileVersionString(kExe, &out);
  EXPECT_EQ(sim::NtVersionLookupCount(), 1);
  EXPECT_EQ(sim::NativeArchitectureLookupCount(), 0);
}

TEST_F(VersionProbeFile, FirstComputationFromManyThreads) {
  std::u16string text = u"2, 0";
  sim::SetVersionBlock(kExe, BuildVersionResource(MakeVersionSpec(9, 8, 7, 6, &text)));
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  std::vector<std::u16string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      while (go.load() == 0) std::this_thread::yield();
      GetFileVersionString(kExe, &results[i]);
    });
  }
  go.store(1);
  testsupport::JoinAll(threads, "the probing threads");
  for (const auto& r : results) EXPECT_EQ(r, u"2.0");
  EXPECT_EQ(sim::NtVersionLookupCount(), 1);
  EXPECT_EQ(sim::NativeArchitectureLookupCount(), 1);
}

}  // namespace
