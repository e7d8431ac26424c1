// The printf-style formatter behind SmartLogW/SmartLogA: conversions, flags,
// and the compile-time check of arguments against the format.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "logging/log_format.h"

using namespace PopMgr;

using logfmt::CheckFormatFor;
using logfmt::FormatError;

namespace {

// The check runs at compile time; these lines fail to build if it is wrong.
static_assert(CheckFormatFor<char16_t, int, const char16_t*>(u"%d %s") == FormatError::kNone);
static_assert(CheckFormatFor<char16_t, std::u16string>(u"[%s]") == FormatError::kNone);
static_assert(CheckFormatFor<char16_t, const char*>(u"%s") == FormatError::kTypeMismatch);
static_assert(CheckFormatFor<char, const char16_t*>("%s") == FormatError::kTypeMismatch);
static_assert(CheckFormatFor<char16_t, const char16_t*>(u"%d") == FormatError::kTypeMismatch);
static_assert(CheckFormatFor<char16_t, int>(u"%s") == FormatError::kTypeMismatch);
static_assert(CheckFormatFor<char16_t, int64_t>(u"%d") == FormatError::kTypeMismatch);
static_assert(CheckFormatFor<char16_t, int64_t>(u"%lld") == FormatError::kNone);
static_assert(CheckFormatFor<char16_t, uint32_t>(u"%lu") == FormatError::kNone);
static_assert(CheckFormatFor<char16_t, unsigned long>(u"%lu") == FormatError::kNone);
static_assert(CheckFormatFor<char16_t>(u"%d") == FormatError::kTooFewArgs);
static_assert(CheckFormatFor<char16_t, int, int>(u"%d") == FormatError::kTooManyArgs);
static_assert(CheckFormatFor<char16_t, int>(u"%n") == FormatError::kBadSpec);
static_assert(CheckFormatFor<char16_t, int, int>(u"%*d") == FormatError::kBadSpec);
static_assert(CheckFormatFor<char16_t>(u"100%") == FormatError::kBadSpec);
static_assert(CheckFormatFor<char16_t>(u"100%%") == FormatError::kNone);
static_assert(CheckFormatFor<char, const void*>("%p") == FormatError::kNone);
static_assert(CheckFormatFor<char, double>("%d") == FormatError::kTypeMismatch);

std::u16string W(const char16_t* fmt) { return fmt; }

TEST(LogFormat, WideConversions) {
  std::u16string out;
  const char16_t* null_text = nullptr;
  struct {
    bool ok;
    std::u16string got, want;
  } rows[] = {
      {PopMgrFormat(&out, u"%d|%i", -5, 7), out, u"-5|7"},
      {PopMgrFormat(&out, u"%u", -1), out, u"4294967295"},
      {PopMgrFormat(&out, u"%lu", 4000000000u), out, u"4000000000"},
      {PopMgrFormat(&out, u"%x %X", 0xBEEFu, 0xBEEFu), out, u"beef BEEF"},
      {PopMgrFormat(&out, u"%02x%02x", 5, 0xAB), out, u"05ab"},
      {PopMgrFormat(&out, u"%08x", 0x1234), out, u"00001234"},
      {PopMgrFormat(&out, u"%04d-%02d", 7, 3), out, u"0007-03"},
      {PopMgrFormat(&out, u"%04d", -7), out, u"-007"},
      {PopMgrFormat(&out, u"[%5d][%-5d]", 42, 42), out, u"[   42][42   ]"},
      {PopMgrFormat(&out, u"%+d % d", 3, 3), out, u"+3  3"},
      {PopMgrFormat(&out, u"%#x", 255), out, u"0xff"},
      {PopMgrFormat(&out, u"%lld %llu", INT64_MIN, UINT64_MAX), out,
       u"-9223372036854775808 18446744073709551615"},
      {PopMgrFormat(&out, u"%I64d", int64_t{1} << 40), out, u"1099511627776"},
      {PopMgrFormat(&out, u"%hd", 70000), out, u"4464"},
      {PopMgrFormat(&out, u"%c%c", u'o', 'k'), out, u"ok"},
      {PopMgrFormat(&out, u"%s/%s", W(u"a"), u"b"), out, u"a/b"},
      {PopMgrFormat(&out, u"[%5s][%-3s][%.2s]", u"ab", u"c", u"xyz"), out, u"[   ab][c  ][xy]"},
      {PopMgrFormat(&out, u"%s", null_text), out, u"(null)"},
      {PopMgrFormat(&out, u"%s", std::u16string(u"a\0b", 3)), out, u"a"},
      {PopMgrFormat(&out, u"100%%"), out, u"100%"},
      {PopMgrFormat(&out, u"\u5df2\u7ecf %d", 1), out, u"\u5df2\u7ecf 1"},
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.got, r.want);
  }
}

TEST(LogFormat, NarrowConversions) {
  std::string out;
  EXPECT_TRUE(PopMgrFormat(&out, "%s:%08x", std::string("id"), 0xABCDu));
  EXPECT_EQ(out, "id:0000abcd");
  EXPECT_TRUE(PopMgrFormat(&out, "%02X%02X%02X", 0, 0x1f, 0xEE));
  EXPECT_EQ(out, "001FEE");
  EXPECT_TRUE(PopMgrFormat(&out, "%dper_%s", 5, "x"));
  EXPECT_EQ(out, "5per_x");
  enum class Stage : uint8_t { kOld = 3 };
  EXPECT_TRUE(PopMgrFormat(&out, "%d", Stage::kOld));
  EXPECT_EQ(out, "3");
}

TEST(LogFormat, LengthLimitAndRuntimeMismatch) {
  std::u16string out;
  const std::u16string five(5, u'x');
  logfmt::Arg arg = logfmt::MakeArg(five);
  EXPECT_TRUE(logfmt::FormatChecked(&out, 5, u"%s", &arg, 1));
  EXPECT_EQ(out, u"xxxxx");
  EXPECT_FALSE(logfmt::FormatChecked(&out, 4, u"%s", &arg, 1));
  EXPECT_EQ(out, u"");                                             // nothing half-written
  EXPECT_FALSE(logfmt::FormatChecked(&out, 100, u"%d", &arg, 1));  // string for %d
  EXPECT_FALSE(logfmt::FormatChecked(&out, 100, u"%s %s", &arg, 1));
  EXPECT_FALSE(logfmt::FormatChecked(&out, 100, u"x", &arg, 1));
  EXPECT_FALSE(logfmt::FormatChecked(&out, 100, u"%q", &arg, 1));
  EXPECT_FALSE(logfmt::FormatChecked(&out, 100, nullptr, &arg, 0));
}

}  // namespace
