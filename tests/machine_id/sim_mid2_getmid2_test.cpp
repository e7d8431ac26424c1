// GetMID2 and its process-wide object, in a process of its own: the object
// and the id text are created once and kept for the rest of the process.
#include <gtest/gtest.h>

#include <thread>

#include "sim_mid2_scenario.h"
#include "support/wait.h"

using namespace PopMgr;

namespace {

using namespace mid2test;

class GetMid2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ResetAll();
    SetIntelCpu();
    AddCards({Card{u"{E}", {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}}});
    AddDisk(Disk{0, hw::Descriptor(), true, "S3Z9NB0K123456", "Samsung SSD"});
  }
};

// Runs first: the first use, from several threads at once.
TEST_F(GetMid2Test, FirstUseFromManyThreadsGivesOneId) {
  std::vector<std::u16string> ids(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&ids, i] {
      char16_t buffer[50] = {};
      if (PopMgr::GetMID2(buffer, 50) == PopMgr::kSOk) ids[i] = buffer;
    });
  testsupport::JoinAll(threads, "the threads asking for the id");
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  PopMgr::HardwareInfo hw;
  hw.mac = "001122AABBCC";
  hw.disk = "S3Z9NB0K123456Samsung SSD";
  hw.cpu = kIntelCpuText;
  hw.flags = PopMgr::HW_MAC | PopMgr::HW_DISK | PopMgr::HW_CPU;
  std::u16string expected;
  PopMgr::BuildMID2(hw, &expected, 1);
  EXPECT_EQ(ids[0], expected);
  EXPECT_EQ(StoredM2(), expected);
}

TEST_F(GetMid2Test, CountBelow50IsRefusedAndBufferUntouched) {
  char16_t buffer[64];
  std::fill(std::begin(buffer), std::end(buffer), u'x');
  EXPECT_EQ(PopMgr::GetMID2(buffer, 49), PopMgr::kEInvalidArg);
  EXPECT_EQ(PopMgr::GetMID2(buffer, 0), PopMgr::kEInvalidArg);
  EXPECT_EQ(PopMgr::GetMID2(buffer, -1), PopMgr::kEInvalidArg);
  EXPECT_EQ(PopMgr::GetMID2(nullptr, 50), PopMgr::kEInvalidArg);
  for (char16_t c : buffer) EXPECT_EQ(c, u'x');
}

TEST_F(GetMid2Test, Count50GivesThe44CharacterIdWithoutRecomputing) {
  const int cpuid = plat::sim::CpuidCallCount();
  const size_t opens = plat::sim::DeviceOpens().size();
  plat::sim::ResetRegistry();  // the object keeps its id; nothing is read again
  char16_t buffer[50];
  std::fill(std::begin(buffer), std::end(buffer), u'x');
  EXPECT_EQ(PopMgr::GetMID2(buffer, 50), PopMgr::kSOk);
  std::u16string id(buffer);
  EXPECT_EQ(id.size(), 44u);
  EXPECT_EQ(id.substr(40, 2), u"2b");
  EXPECT_EQ(plat::sim::CpuidCallCount(), cpuid);
  EXPECT_EQ(plat::sim::DeviceOpens().size(), opens);
  EXPECT_FALSE(plat::sim::HasValue(kLM, kDefault, kMid2Key, u"m2"));
}

}  // namespace
