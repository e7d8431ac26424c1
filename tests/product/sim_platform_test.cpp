// The simulated facilities this folder relies on: profile files, code pages
// and file sharing, where the simulation must behave as Windows does.
#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "platform/fs.h"
#include "sim_world.h"

using namespace PopMgr;

namespace sim = plat::sim;

namespace {

const std::u16string kIni = simworld::kAppData + u"\\sh\\sh.set";

class SimFacilities : public ::testing::Test {
 protected:
  void SetUp() override { simworld::Reset(false); }
};

TEST_F(SimFacilities, ProfileIntAndString) {
  EXPECT_FALSE(plat::WriteProfileText(kIni, u"statistic", u"stat_rand", u"5"));  // no folder
  sim::AddFolder(simworld::kAppData + u"\\sh");
  EXPECT_EQ(plat::ProfileInt(kIni, u"statistic", u"stat_rand", -3), -3);  // no file
  ASSERT_TRUE(plat::WriteProfileText(kIni, u"statistic", u"stat_rand", u"57"));
  EXPECT_EQ(plat::ProfileInt(kIni, u"Statistic", u"STAT_RAND", 0), 57);
  ASSERT_TRUE(plat::WriteProfileText(kIni, u"statistic", u"stat_rand", u"8"));
  ASSERT_TRUE(plat::WriteProfileText(kIni, u"other", u"k", u"v"));
  std::string bytes;
  ASSERT_TRUE(sim::ReadFile(kIni, &bytes));
  EXPECT_EQ(bytes, "[statistic]\r\nstat_rand=8\r\n[other]\r\nk=v\r\n");

  sim::AddFile(kIni,
               "[statistic]\r\n a = 12abc \r\nb=\r\nc=-4\r\nd=0x1F\r\ne=x\r\n[s2]\r\na=99\r\n");
  EXPECT_EQ(plat::ProfileInt(kIni, u"statistic", u"a", 0), 12);
  EXPECT_EQ(plat::ProfileInt(kIni, u"statistic", u"b", 7), 7);  // empty value: the default
  EXPECT_EQ(plat::ProfileInt(kIni, u"statistic", u"c", 0), -4);
  EXPECT_EQ(plat::ProfileInt(kIni, u"statistic", u"d", 0), 31);
  EXPECT_EQ(plat::ProfileInt(kIni, u"statistic", u"e", 7), 0);
  EXPECT_EQ(plat::ProfileInt(kIni, u"statistic", u"z", 7), 7);
  EXPECT_EQ(plat::ProfileInt(kIni, u"s2", u"a", 0), 99);
}

TEST_F(SimFacilities, CodePages) {
  EXPECT_EQ(plat::AnsiCodePage(), 936u);
  const std::u16string text = u"\u5df2\u7ecfA";
  EXPECT_EQ(plat::WideToAnsi(text),
            "\xD2\xD1\xBE\xAD"
            "A");
  EXPECT_EQ(plat::AnsiToWide("\xD2\xD1\xBE\xAD"
                             "A"),
            text);
  EXPECT_EQ(plat::WideToMultiByte(936, u"a\U0001F600b\xD800"), "a?b?");  // unmappable and lone
  EXPECT_EQ(plat::MultiByteToWide(936,
                                  "a\xFF"
                                  "b"),
            u"a\xFFFD"
            "b");
  sim::SetAnsiCodePage(1252);
  EXPECT_EQ(plat::WideToAnsi(u"\u00e9\u5df2"), "\xE9?");
  EXPECT_EQ(plat::WideToMultiByte(936, u"\u5df2"), "\xD2\xD1");  // explicit 936 unaffected
  EXPECT_EQ(plat::WideToMultiByte(12345, u"x"), "");
}

TEST_F(SimFacilities, AppendSharingAndExclusiveOpen) {
  const std::u16string file = simworld::kAppData + u"\\f.log";
  EXPECT_FALSE(plat::AppendFile::Open(simworld::kAppData + u"\\none\\f.log").valid());
  plat::AppendFile a = plat::AppendFile::Open(file);
  plat::AppendFile b = plat::AppendFile::Open(file);
  ASSERT_TRUE(a.valid() && b.valid());
  EXPECT_TRUE(a.Write("ab", 2));
  EXPECT_TRUE(b.Write("c", 1));
  uint64_t size = 0;
  EXPECT_FALSE(plat::FileSizeExclusive(file, &size));  // open elsewhere
  EXPECT_FALSE(plat::DeleteFileAt(file));
  a.Close();
  b.Close();
  EXPECT_TRUE(plat::FileSizeExclusive(file, &size));
  EXPECT_EQ(size, 3u);
  EXPECT_TRUE(plat::DeleteFileAt(file));
  EXPECT_FALSE(plat::PathExists(file));
}

}  // namespace
