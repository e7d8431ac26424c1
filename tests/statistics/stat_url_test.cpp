// Encoding of query values and the placeholder rule of the statistics URL.
#include <gtest/gtest.h>

#include "statistics/stat_url.h"

using PopMgr::EncodeQueryValue;
using PopMgr::ReplacePlaceholder;

namespace {

// Letters, digits and the marks - . _ ~ pass unchanged. Ids, versions and sampled action names
// consist of these alone, so encoding does not alter an ordinary report.
TEST(StatUrl, UsualValuesStayByteForByte) {
  for (const char16_t* v : {u"", u"100234", u"0123456789abcdef0123456789abcdef", u"3.2.1.45",
                            u"zelt", u"popmgrstub", u"20per_show", u"A-Z_a~z.0"})
    EXPECT_EQ(EncodeQueryValue(v), v);
}

// Each UTF-8 byte becomes % and two uppercase hex digits. A lone surrogate is replaced by U+FFFD,
// hence %EF%BF%BD. Braces are escaped too, so an encoded value cannot pass for a placeholder.
TEST(StatUrl, EverythingElseIsEscapedAsUtf8) {
  const struct {
    std::u16string in, out;
  } cases[] = {
      {u"a&b=c", u"a%26b%3Dc"},
      {u"# ?/+%", u"%23%20%3F%2F%2B%25"},
      {u"{mid}", u"%7Bmid%7D"},
      {u"\u00e9", u"%C3%A9"},
      {u"\u4e2d\u6587", u"%E4%B8%AD%E6%96%87"},
      {u"\U0001F600", u"%F0%9F%98%80"},  // a surrogate pair is one character
      {std::u16string(1, char16_t(0xD800)) + u"x", u"%EF%BF%BDx"},  // a lone surrogate
      {std::u16string(1, char16_t(0xDC00)), u"%EF%BF%BD"},
      {std::u16string(1, char16_t(0)), u"%00"},
      {u"\x7f", u"%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQueryValue(c.in), c.out);
}

// The position of the first match decides for the whole text: at index 0 nothing is replaced,
// further on every match is. A false result leaves the text as it was.
TEST(StatUrl, PlaceholderRule) {
  const struct {
    std::u16string text;
    bool replaced;
    std::u16string out;
  } cases[] = {
      {u"h/?a={v}", true, u"h/?a=X"},
      {u"h/?a={v}&b={v}", true, u"h/?a=X&b=X"},
      {u"{v}?a={v}", false, u"{v}?a={v}"},  // first occurrence at the very start
      {u"h/?a={w}", false, u"h/?a={w}"},
      {u"x{v}{v}", true, u"xXX"},
      {u"", false, u""},
  };
  for (const auto& c : cases) {
    std::u16string text = c.text;
    EXPECT_EQ(ReplacePlaceholder(&text, u"{v}", u"X"), c.replaced);
    EXPECT_EQ(text, c.out);
  }
  std::u16string text = u"h/?a={v}";
  EXPECT_TRUE(ReplacePlaceholder(&text, u"{v}", u""));
  EXPECT_EQ(text, u"h/?a=");
  // A replacement is not scanned again.
  text = u"h/?a={v}";
  // The replacement contains the placeholder itself, so a search that started again inside it
  // would never end.
  EXPECT_TRUE(ReplacePlaceholder(&text, u"{v}", u"{v}{v}"));
  EXPECT_EQ(text, u"h/?a={v}{v}");
}

}  // namespace
