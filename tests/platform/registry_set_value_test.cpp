// RegSetValueExW stores the null of a string that the count left out when
// the unit after the counted bytes is null. Natively this checks the
// simulation's model of the rule, under Wine the real function.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using namespace PopMgr::plat;

constexpr char16_t kKey[] = u"Software\\PopMgrTest\\SetValue";

TEST(RegistrySetValue, StringCountWithoutNullStoresTheNullThatFollows) {
  RegKey key = RegKey::Create(RegRoot::CurrentUser, kKey, kKeyWrite | kKeyQueryValue);
  ASSERT_TRUE(key.valid());
  const std::vector<uint8_t> terminated = RegSzBytes(u"ab");  // a b 0
  const std::vector<uint8_t> unterminated = RegSzBytes(u"abc", false);
  const std::vector<uint8_t> nullLast = RegSzBytes(std::u16string(u"a\0", 2));  // a 0 0
  constexpr uint32_t kRegMultiSz = 7;
  struct Case {
    const char* what;
    uint32_t type;
    const std::vector<uint8_t>* bytes;
    uint32_t count;
    uint32_t stored;
  } cases[] = {
      {"null after the count", kRegSz, &terminated, 4, 6},
      {"null counted", kRegSz, &terminated, 6, 6},
      {"expandable string", kRegExpandSz, &terminated, 4, 6},
      {"multi-string", kRegMultiSz, &terminated, 4, 6},
      {"text after the count", kRegSz, &unterminated, 4, 4},
      {"last counted unit is null", kRegSz, &nullLast, 4, 4},
      {"empty", kRegSz, &terminated, 0, 0},
      {"binary", kRegBinary, &terminated, 4, 4},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(key.SetValue(u"v", c.type, c.bytes->data(), c.count), kErrorSuccess) << c.what;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(key.QueryValue(u"v", &type, &data, 64), kErrorSuccess) << c.what;
    EXPECT_EQ(type, c.type) << c.what;
    EXPECT_EQ(data, std::vector<uint8_t>(c.bytes->begin(), c.bytes->begin() + c.stored)) << c.what;
  }
  key.Close();
#ifdef _WIN32
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\PopMgrTest");
#endif
}

}  // namespace
