// Product recognition, the constant tables and the accessors over the
// simulated file system and registry.
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/registry.h"
#include "product/product.h"
#include "product/version_resource.h"
#include "sim_world.h"

using namespace PopMgr;
namespace sim = plat::sim;
using simworld::kAppData;

namespace {

const std::u16string kKey = u"SOFTWARE\\Vistra";

TEST(ProductTables, OneProductInEveryTable) {
  for (const ProductTable* t : {&ProductNameTable(), &ViewerExeTable(), &ShortCodeTable(),
                                &RegistryKeyTable(), &StatisticUrlTable()}) {
    ASSERT_EQ(t->size(), 1u);
    EXPECT_EQ(t->begin()->first, 62);
  }
  EXPECT_EQ(LookupProduct(ProductNameTable(), 62), u"Vistra");
  EXPECT_EQ(LookupProduct(ViewerExeTable(), 62), u"VistraViewer.exe");
  EXPECT_EQ(LookupProduct(ShortCodeTable(), 62), u"zelt");
  EXPECT_EQ(LookupProduct(RegistryKeyTable(), 62), u"SOFTWARE\\Vistra");
  EXPECT_EQ(LookupProduct(ShortCodeTable(), 0), u"");
  EXPECT_EQ(LookupProduct(ShortCodeTable(), 61), u"");
  std::u16string host = u"" POPMGR_STATISTICS_HOST;
  EXPECT_EQ(LookupProduct(StatisticUrlTable(), 62),
            host +
                u"/dot?ptype=zelt&pid={pid}&type={type}&action={action}&appver={appver}"
                u"&modver={modver}&mid={mid}&mid2={mid2}&app={app}");
}

class Product : public ::testing::Test {
 protected:
  void SetUp() override { simworld::Reset(true); }
};

TEST_F(Product, DetectionByLevels) {
  EXPECT_TRUE(IsViewerPresent());
  EXPECT_EQ(DetectProduct(1), 62);
  EXPECT_EQ(DetectProduct(0), 0);  // the library's own folder holds no viewer
  int before = sim::FileSystemAccessCount();
  EXPECT_EQ(DetectProduct(-1), 0);
  EXPECT_EQ(sim::FileSystemAccessCount(), before);  // no file-system access at all

  sim::AddFile(simworld::kInstall + u"\\bin\\VistraViewer.exe");
  EXPECT_EQ(DetectProduct(0), 62);
  EXPECT_EQ(DetectProduct(2), 0);  // C:\Program Files
  sim::AddFile(u"C:\\VistraViewer.exe");
  EXPECT_EQ(DetectProduct(3), 62);   // the drive root
  EXPECT_EQ(DetectProduct(50), 62);  // the root stays the root
}

TEST_F(Product, FileNamesCompareWithoutCase) {
  simworld::Reset(false);
  sim::AddFile(simworld::kInstall + u"\\VISTRAVIEWER.EXE");
  EXPECT_TRUE(IsViewerPresent());
  EXPECT_EQ(DetectProduct(1), 62);
}

TEST_F(Product, NoRecordedLibraryInstance) {
  sim::SetModulePath(u"");
  EXPECT_FALSE(IsViewerPresent());
  EXPECT_EQ(DetectProduct(1), 0);
  EXPECT_EQ(GetProductShortCode(1), u"");
}

TEST_F(Product, AccessorsWithAProduct) {
  EXPECT_EQ(GetProductShortCode(1), u"zelt");
  EXPECT_EQ(GetStatisticUrl(1), LookupProduct(StatisticUrlTable(), 62));

  EXPECT_FALSE(sim::FileExists(kAppData + u"\\sh"));
  EXPECT_FALSE(plat::FolderExists(kAppData + u"\\sh"));
  EXPECT_EQ(GetProductConfigFile(1), kAppData + u"\\sh\\sh.set");
  EXPECT_TRUE(plat::FolderExists(kAppData + u"\\sh"));
  EXPECT_FALSE(plat::PathExists(kAppData + u"\\sh\\sh.set"));  // only the folder is made
  EXPECT_FALSE(plat::FolderExists(kAppData + u"\\Vistra"));    // the name plays no part

  EXPECT_EQ(GetProductDataFolder(1), kAppData + u"\\Vistra");
  EXPECT_TRUE(plat::FolderExists(kAppData + u"\\Vistra"));
  EXPECT_EQ(GetProductDataFolder(1), kAppData + u"\\Vistra");  // existing folder: same answer
}

TEST_F(Product, AccessorsWithoutAProductCreateNothing) {
  for (int32_t levels : {-1, 0, 2}) {
    EXPECT_EQ(GetProductDataFolder(levels), u"");
    EXPECT_EQ(GetProductConfigFile(levels), u"");
    EXPECT_EQ(GetStatisticUrl(levels), u"");
    EXPECT_EQ(GetProductShortCode(levels), u"");
    EXPECT_EQ(GetViewerVersion(levels), u"");
    EXPECT_EQ(GetProductPid(levels), u"");
  }
  EXPECT_FALSE(plat::PathExists(kAppData + u"\\sh"));
  EXPECT_FALSE(plat::PathExists(kAppData + u"\\Vistra"));
}

TEST_F(Product, FolderCreationFailureIsIgnored) {
  sim::SetReadOnlyFolder(kAppData);
  EXPECT_EQ(GetProductDataFolder(1), kAppData + u"\\Vistra");
  EXPECT_EQ(GetProductConfigFile(1), kAppData + u"\\sh\\sh.set");
  EXPECT_FALSE(plat::PathExists(kAppData + u"\\Vistra"));
  EXPECT_FALSE(plat::PathExists(kAppData + u"\\sh"));
}

TEST_F(Product, ViewerVersion) {
  std::u16string text = u"3, 1, 4, 1";
  sim::SetVersionBlock(simworld::kViewer, BuildVersionResource(MakeVersionSpec(3, 1, 4, 2, &text)));
  EXPECT_EQ(GetViewerVersion(1), u"3.1.4.1");  // 32-bit Windows 10: the text
  sim::SetVersionReadFails(simworld::kViewer);
  EXPECT_EQ(GetViewerVersion(1), u"");
  // With levels 0 the viewer beside the library is the one read.
  std::u16string beside = simworld::kInstall + u"\\bin\\VistraViewer.exe";
  sim::SetVersionBlock(beside, BuildVersionResource(MakeVersionSpec(5, 0, 0, 0, nullptr)));
  EXPECT_EQ(GetViewerVersion(0), u"5.0.0.0");
}

// A "PID" value as stored, and what the accessor answers.
struct PidCase {
  const char* name;
  uint32_t type;
  std::vector<uint8_t> data;
  std::u16string expected;
};

std::vector<uint8_t> Chars(size_t n, bool with_null) {
  return plat::RegSzBytes(std::u16string(n, u'7'), with_null);
}

class ProductPid : public ::testing::TestWithParam<PidCase> {
 protected:
  void SetUp() override { simworld::Reset(true); }
};

TEST_P(ProductPid, Values) {
  const PidCase& c = GetParam();
  sim::PutValue(plat::RegRoot::LocalMachine, sim::RegView::Default, kKey, u"PID", c.type, c.data);
  EXPECT_EQ(GetProductPid(1), c.expected);
  EXPECT_EQ(sim::OpenKeyCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ProductPid,
    ::testing::Values(
        PidCase{"sz", plat::kRegSz, plat::RegSzBytes(u"p-42"), u"p-42"},
        PidCase{"expand_sz_unexpanded", plat::kRegExpandSz, plat::RegSzBytes(u"%ProgramFiles%\\x"),
                u"%ProgramFiles%\\x"},
        PidCase{"dword", plat::kRegDword, {42, 0, 0, 0}, u""},
        PidCase{"binary", plat::kRegBinary, plat::RegSzBytes(u"p"), u""},
        PidCase{"chars_259", plat::kRegSz, Chars(259, true), std::u16string(259, u'7')},
        PidCase{"chars_260", plat::kRegSz, Chars(260, true), u""},
        PidCase{"chars_260_unterminated", plat::kRegSz, Chars(260, false), u""},
        PidCase{"unterminated", plat::kRegSz, plat::RegSzBytes(u"abc", false), u""},
        PidCase{"odd_size", plat::kRegSz, {'a', 0, 0}, u""},
        PidCase{"empty", plat::kRegSz, {}, u""}, PidCase{"only_null", plat::kRegSz, {0, 0}, u""},
        PidCase{"inner_null", plat::kRegSz, {'a', 0, 'b', 0, 0, 0, 'c', 0, 0, 0}, u"ab"}),
    [](const ::testing::TestParamInfo<PidCase>& info) { return std::string(info.param.name); });

// A 32-bit and a 64-bit host of the product read the same value.
TEST_F(Product, PidComesFromThe32BitView) {
  for (bool process64 : {false, true}) {
    simworld::Reset(true);
    sim::SetProcess64Bit(process64);
    sim::PutString(plat::RegRoot::LocalMachine, sim::RegView::View64, kKey, u"PID", u"64");
    EXPECT_EQ(GetProductPid(1), u"") << "64-bit process " << process64;
    sim::PutString(plat::RegRoot::LocalMachine, sim::RegView::View32, kKey, u"PID", u"32");
    EXPECT_EQ(GetProductPid(1), u"32") << "64-bit process " << process64;
  }
  sim::PutString(plat::RegRoot::CurrentUser, sim::RegView::Default, kKey, u"PID", u"cu");
  EXPECT_EQ(GetProductPid(1), u"32");
  EXPECT_EQ(GetProductPid(0), u"");  // no product with levels 0
  sim::DenyKey(plat::RegRoot::LocalMachine, sim::RegView::Default, kKey);
  EXPECT_EQ(GetProductPid(1), u"");
  EXPECT_EQ(sim::OpenKeyCount(), 0);
}

}  // namespace
