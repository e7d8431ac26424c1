// The text and byte helpers: tables of cases, including the edges the
// callers rely on (odd byte counts, embedded nulls, non-ASCII characters,
// surrogates alone and in pairs).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "text/bytes.h"
#include "text/path.h"
#include "text/text.h"

using namespace PopMgr;

namespace {

// Units are read low byte first, so 0x2C, 0x7D gives U+7D2C. Decoding ends at the first zero unit
// or when fewer than two bytes remain, which is why a lone 'A' yields nothing.
TEST(Text, DecodeUtf16LeStopsAtTheFirstNullAndIgnoresAnOddByte) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::u16string text;
  } cases[] = {
      {{}, u""},
      {{'A'}, u""},                               // half a unit
      {{'A', 0, 'B'}, u"A"},                      // odd last byte
      {{'A', 0, 0x2C, 0x7D}, u"A\u7D2C"},         // high byte counts
      {{'A', 0, 0, 0, 'B', 0}, u"A"},             // text ends at the null
      {{0x3D, 0xD8, 0x00, 0xDE}, u"\U0001F600"},  // a surrogate pair passes as two units
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeUtf16Le(c.bytes), c.text) << c.bytes.size();
  // The length counts bytes, not units: 2 covers just the 'x', where a count of units would give
  // "xy".
  const uint8_t raw[] = {'x', 0, 'y', 0};
  EXPECT_EQ(DecodeUtf16Le(raw, 2), u"x");
}

// Text of UTF-16 units, lone surrogates included.
std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

// The host's 16-bit units up to the terminator, a surrogate pair and
// non-ASCII text kept; wchar_t is the host's type on Windows.
TEST(Text, HostTextReadsUpToTheTerminatorAndANullPointerIsEmpty) {
  EXPECT_EQ(HostText(static_cast<const char16_t*>(nullptr)), u"");
  const char16_t units[] = {u'a', 0x4E2D, 0xD83D, 0xDE00, 0, u'b'};
  EXPECT_EQ(HostText(units), std::u16string(units, 4));
#ifdef _WIN32
  EXPECT_EQ(HostText(static_cast<const wchar_t*>(nullptr)), u"");
  EXPECT_EQ(HostText(L"name\u4E2D"), u"name\u4E2D");
#endif
}

// The answer is 2 only for a unit in D800..DBFF directly followed by one in DC00..DFFF. Everything
// else, a lone surrogate included, gives 1, so a caller that steps by the result still moves
// forward.
TEST(Text, Utf16CharUnitsPairsOnlyAHighSurrogateBeforeALowOne) {
  struct Case {
    std::u16string text;
    size_t at, units;
  } cases[] = {
      {u"ab", 0, 1},
      {Units({0xD800, 0xDC00}), 0, 2},  // the lowest pair
      {Units({0xDBFF, 0xDFFF}), 0, 2},  // the highest pair
      {Units({0xD800, 0xDC00}), 1, 1},  // a low surrogate on its own
      {Units({0xD7FF, 0xDC00}), 0, 1},  // just below the high ones
      {Units({0xDC00, 0xDC00}), 0, 1},  // low before low
      {Units({0xDC00, 0xD800}), 0, 1},  // the wrong order
      {Units({0xD800, 0xD800}), 0, 1},  // high before high
      {Units({0xD800, 0xE000}), 0, 1},  // just above the low ones
      {Units({0xD800}), 0, 1},          // a high surrogate at the end
      {Units({'a', 0xDBFF}), 1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utf16CharUnits(c.text, c.at), c.units)
        << std::hex << static_cast<uint32_t>(c.text[0]) << " at " << c.at;
}

// The rows sit on both sides of each change in encoded length: 7F/80, 7FF/800 and FFFF/10000. Each
// unpaired surrogate turns into one replacement character, and the scan resumes at the very next
// unit. In D800 D800 DC00 the first unit is replaced, then the other two still pair up as U+10000.
TEST(Text, Utf16ToUtf8AtEveryLengthBoundaryAndForLoneSurrogates) {
  // U+FFFD in UTF-8.
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {u"\x7F", "\x7F"},
      {u"\x80", "\xC2\x80"},
      {u"\x7FF", "\xDF\xBF"},
      {u"\x800", "\xE0\xA0\x80"},
      {u"\xD7FF", "\xED\x9F\xBF"},
      {u"\xE000", "\xEE\x80\x80"},
      {u"\xFFFF", "\xEF\xBF\xBF"},
      {u"\U00010000", "\xF0\x90\x80\x80"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {Units({0xD800}), kReplacement},
      {Units({0xDFFF}), kReplacement},
      {Units({0xD800, 'x'}), kReplacement + "x"},
      {Units({0xDC00, 0xD800}), kReplacement + kReplacement},
      {Units({0xD800, 0xD800, 0xDC00}), kReplacement + "\xF0\x90\x80\x80"},
      {Units({'a', 0xDBFF, 0xDFFF, 0xDC00, 'b'}), "a\xF4\x8F\xBF\xBF" + kReplacement + "b"},
  };
  // Compared as hex so that a mismatch prints readable bytes, embedded nulls and non-ASCII ones
  // included.
  for (const Case& c : cases)
    EXPECT_EQ(HexBytes(Utf16ToUtf8(c.text)), HexBytes(c.utf8)) << c.text.size() << " units";
}

TEST(Text, AsciiCaseFoldLeavesEverythingElse) {
  EXPECT_EQ(AsciiLower('A'), 'a');
  EXPECT_EQ(AsciiLower('Z'), 'z');
  EXPECT_EQ(AsciiLower('@'), '@');        // just below 'A'
  EXPECT_EQ(AsciiLower('['), '[');        // just above 'Z'
  EXPECT_EQ(AsciiLower('\xC4'), '\xC4');  // no locale: high bytes stay
  EXPECT_EQ(AsciiLower(u'\u00C4'), u'\u00C4');
  EXPECT_EQ(AsciiUpper(u'z'), u'Z');
  EXPECT_EQ(AsciiUpper(u'{'), u'{');

  // U+00C4 and U+00E4 differ by 0x20, just as 'A' and 'a' do, so a fold that flips that bit
  // without checking the letter range fails here. "abc" against "abcd" rules out a match on the
  // prefix alone.
  struct Case {
    std::u16string a, b;
    bool equal;
  } cases[] = {{u"FFFFFFFF", u"ffffffff", true},
               {u"abc", u"abcd", false},
               {u"\u00C4", u"\u00E4", false},
               {u"", u"", true},
               {u"Net-1", u"nET-1", true}};
  for (const Case& c : cases) EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.equal);
  EXPECT_TRUE(EqualsIgnoreAsciiCase(std::string("GenuineIntel"), std::string("genuineintel")));

  // The text comes first, the needle second. A needle longer than the text must give false, and an
  // empty one is found even in empty text.
  EXPECT_TRUE(ContainsIgnoreAsciiCase(u"Intel Wireless-AC", u"wireless"));
  EXPECT_TRUE(ContainsIgnoreAsciiCase(u"MS_VWIFI", u"vwifi"));  // at the end
  EXPECT_FALSE(ContainsIgnoreAsciiCase(u"wlaN", u"wlan0"));     // needle longer
  EXPECT_TRUE(ContainsIgnoreAsciiCase(u"", u""));
  EXPECT_FALSE(ContainsIgnoreAsciiCase(std::string("Ethernet"), std::string("wifi")));
  EXPECT_TRUE(ContainsIgnoreAsciiCase(std::string("USB WiFi"), std::string("wifi")));
}

// TrimSpaces removes only the space character, so in the second row the outer tab also shields the
// space behind it. TrimAsciiSpace takes tabs, line ends, \v and \f as well.
TEST(Text, TrimmingAndHex) {
  struct Case {
    std::string in, spaces, white;
  } cases[] = {{"  ab c  ", "ab c", "ab c"},
               {"\t ab\r\n", "\t ab\r\n", "ab"},
               {"   ", "", ""},
               {"", "", ""},
               {"\v\fx", "\v\fx", "x"}};
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpaces(c.in), c.spaces) << c.in;
    EXPECT_EQ(TrimAsciiSpace(c.in), c.white) << c.in;
  }

  // Indexes 0 to 15 equal their digit's value. The capitals follow at 16 to 21, hence the minus 6:
  // 'A' at 16 is 10, 'F' at 21 is 15.
  const std::u16string digits = u"0123456789abcdefABCDEF";
  for (size_t i = 0; i < digits.size(); ++i)
    EXPECT_EQ(HexDigitValue(digits[i]), i < 16 ? static_cast<int>(i) : static_cast<int>(i) - 6);
  // The direct neighbours of the three digit ranges, plus U+0660, a decimal digit in Unicode but
  // not a hex one.
  for (char32_t c : {U'g', U'G', U'/', U':', U'@', U'`', U' ', U'\u0660'})
    EXPECT_FALSE(IsHexDigit(c)) << static_cast<uint32_t>(c);

  // AppendHex keeps what the string already holds and pads with zeros to the given width.
  std::u16string wide = u"k";
  AppendHex(&wide, 0x0804, 4);
  AppendHex(&wide, 0x04B0, 4);
  EXPECT_EQ(wide, u"k080404b0");
  std::string narrow;
  AppendHex(&narrow, 0x1AF, 2);  // only the low digits
  EXPECT_EQ(narrow, "af");
  // The explicit length is needed because the first byte is a null. Bytes from 0x80 up must give
  // two digits, without sign extension.
  EXPECT_EQ(HexBytes(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(HexBytes(""), "");
}

TEST(Bytes, LittleEndianWhateverTheHost) {
  const uint8_t b[] = {0x78, 0x56, 0x34, 0x12, 0xFF};
  EXPECT_EQ(LoadLe16(b), 0x5678);
  EXPECT_EQ(LoadLe32(b), 0x12345678u);
  // An odd offset: the load must not depend on alignment.
  EXPECT_EQ(LoadLe32(b + 1), 0xFF123456u);
  uint8_t out[4] = {};
  StoreLe32(out, 0xA1B2C3D4u);
  EXPECT_EQ(LoadLe32(out), 0xA1B2C3D4u);
  // The round trip alone would also pass if load and store shared the same wrong order; this pins
  // the low byte first.
  EXPECT_EQ(out[0], 0xD4);
}

// RemoveLastComponent edits the string in place and reports whether it changed. A drive root stays
// as it is, a trailing backslash counts as the last component, and a bare name becomes empty.
TEST(Path, ShellPathRules) {
  struct Case {
    std::u16string in, out;
    bool changed;
  } cases[] = {
      {u"C:\\a\\b.dll", u"C:\\a", true}, {u"C:\\a", u"C:\\", true}, {u"C:\\", u"C:\\", false},
      {u"C:\\a\\", u"C:\\a", true},      {u"\\a", u"\\", true},     {u"name", u"", true}};
  for (const Case& c : cases) {
    std::u16string p = c.in;
    EXPECT_EQ(RemoveLastComponent(&p), c.changed);
    EXPECT_EQ(p, c.out);
  }
  // A backslash is inserted only where the directory lacks one, and an empty name adds none.
  EXPECT_EQ(JoinPath(u"C:\\", u"x.exe"), u"C:\\x.exe");
  EXPECT_EQ(JoinPath(u"C:\\a", u"x.exe"), u"C:\\a\\x.exe");
  EXPECT_EQ(JoinPath(u"C:\\a", u""), u"C:\\a");
  // The new ending replaces everything from the last dot and needs no dot of its own; without an
  // extension it is simply appended.
  EXPECT_EQ(ReplaceExtension(u"host.exe", u"_popmgr.log"), u"host_popmgr.log");
  EXPECT_EQ(ReplaceExtension(u"my.app.exe", u"_x"), u"my.app_x");
  EXPECT_EQ(ReplaceExtension(u"host", u"_x"), u"host_x");
  EXPECT_EQ(ReplaceExtension(u"v1.0 beta", u"_x"), u"v1.0 beta_x");  // no extension after a space
  EXPECT_EQ(FileNamePart(u"C:\\Apps\\host.exe"), u"host.exe");
}

}  // namespace
