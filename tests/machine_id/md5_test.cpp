// The digest of the machine id: plain MD5 after one finalisation, the
// machine-id digest after the second, and HashMID's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "machine_id/md5.h"
#include "machine_id/mid.h"
#include "text/text.h"

using namespace PopMgr;

namespace {

// Writes the bytes in memory order as 32 digits. The width of 2 keeps leading zeros, which a
// digest such as 0005464e... needs.
std::string Hex(const uint8_t d[16]) {
  std::string s;
  for (int i = 0; i < 16; ++i) PopMgr::AppendHex(&s, d[i], 2);
  return s;
}

struct Vector {
  std::string text;
  const char* once;   // plain MD5
  const char* twice;  // after the second finalisation
};

TEST(Md5, FinalisedOnceIsMd5AndTwiceIsTheMachineIdDigest) {
  const Vector vectors[] = {
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ab32b7d610b8276088dc6cdcfe9adbf3"},
      {"", "d41d8cd98f00b204e9800998ecf8427e", "5d2735c78b4ad61d0f6b5933aef45e4f"},
      // Lengths around the padding boundaries.
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65",
       "d1de83ec7560036ac2806b328e416569"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218",
       "68659628a1ec2b4918c0a7536b4f4749"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5",
       "0e97996066e460b0600b57bff67265a6"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367",
       "82f84856aee7de736c15364291f85670"},
      {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613",
       "0005464e2d7bde63d3974322aeac9824"},
  };
  for (const auto& v : vectors) {
    CMd5 md5;
    md5.Update(v.text.data(), v.text.size());
    uint8_t d[16];
    md5.Final(d);
    EXPECT_EQ(Hex(d), v.once) << v.text.size();
    // No reset and no Update come between the two calls, so this one goes on from the state the
    // first left. A Final that put the object back to its start would pass the check above and
    // fail here.
    md5.Final(d);
    EXPECT_EQ(Hex(d), v.twice) << v.text.size();
  }
}

TEST(Md5, UpdateInPiecesEqualsOneUpdate) {
  std::string text(200, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  CMd5 whole, pieces;
  whole.Update(text.data(), text.size());
  // The offsets are 0, 1, 4, 11, 26, 57 and 120. The piece at 57 is 63 bytes long and crosses a
  // block edge; the last would be 127 bytes and is cut to the 80 that remain.
  for (size_t at = 0, step = 1; at < text.size(); at += step, step = step * 2 + 1)
    pieces.Update(text.data() + at, std::min(step, text.size() - at));
  uint8_t a[16], b[16];
  whole.Final(a);
  pieces.Final(b);
  EXPECT_EQ(Hex(a), Hex(b));
}

TEST(HashMid, DigestsAtMost259BytesAndBoundsItsOutput) {
  char out[64];
  HashMID("abc", out, sizeof(out));
  EXPECT_STREQ(out, "ab32b7d610b8276088dc6cdcfe9adbf3");

  std::string long_text(300, 'a');
  char cut[64];
  HashMID(long_text.substr(0, 259).c_str(), cut, sizeof(cut));
  // The last 41 of the 300 characters must have no effect, so both digests agree.
  HashMID(long_text.c_str(), out, sizeof(out));
  EXPECT_STREQ(out, cut);
  EXPECT_STREQ(out, "8fa01ba24c018b89916d23ea57244e6e");

  char small[11];
  // The fill shows that the null comes from the call: 11 bytes hold ten digits and the terminator.
  std::memset(small, 'Z', sizeof(small));
  HashMID("abc", small, sizeof(small));
  EXPECT_STREQ(small, "ab32b7d610");
}

}  // namespace
