// Digest building blocks of the version-2 machine id and the hashed id forms,
// which need no simulated facility (they run in both builds).
#include <gtest/gtest.h>

#include <string>

#include "machine_id/crc8.h"
#include "machine_id/mid2.h"
#include "machine_id/sha1.h"

namespace {

using PopMgr::Crc8Maxim;
using PopMgr::Sha1Hex;

// 0xA1 is the published check value of this CRC for the digits 1 to 9. The register starts at zero
// and nothing is mixed in at the end, so empty input gives 0x00.
TEST(Crc8Maxim, StandardCheckValueAndEdges) {
  EXPECT_EQ(Crc8Maxim("123456789"), 0xA1);
  EXPECT_EQ(Crc8Maxim(""), 0x00);
  // Reflected polynomial: a single 0x01 byte walks the whole table once.
  EXPECT_EQ(Crc8Maxim(std::string(1, '\x01')), 0x5E);
}

TEST(Sha1, KnownAnswers) {
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // These 56 characters plus the 0x80 marker and the 8-byte length make 65 bytes, so the padding
  // spills into a second block.
  EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes fill exactly 15625 blocks of 64, so the padding gets a block of its own.
  EXPECT_EQ(Sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Sha1Hex("001122AABBCC"), "7d2e610c34e07a675a39816aa431c9daeab83429");
}

TEST(Sha1, PiecewiseUpdatesMatchOneShotAroundBlockEdges) {
  // 55 bytes are the most that still share a block with the 9 bytes of padding and length; 56 need
  // another. 119 and 120 repeat that edge one block later.
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    PopMgr::Sha1 sha;
    // 7 does not divide 64, so pieces straddle block edges.
    for (size_t i = 0; i < length; i += 7)
      sha.Update(text.data() + i, std::min<size_t>(7, length - i));
    EXPECT_EQ(sha.Final(), PopMgr::Sha1Digest(text.data(), text.size())) << length;
  }
}

TEST(BuildMID2, MacAloneGivesTheDocumentedIds) {
  PopMgr::HardwareInfo hw;
  hw.mac = "001122AABBCC";
  hw.flags = PopMgr::HW_MAC;
  std::u16string id;
  EXPECT_EQ(PopMgr::BuildMID2(hw, &id, 1), 1);
  // The digest, then 21, then the CRC byte 0a.
  EXPECT_EQ(id, u"7d2e610c34e07a675a39816aa431c9daeab83429210a");
  EXPECT_EQ(PopMgr::BuildMID2(hw, &id, 0), 1);
  // With 0 as the last argument the first eight digits become e, and the check byte changes from
  // 0a to 35.
  EXPECT_EQ(id, u"eeeeeeee34e07a675a39816aa431c9daeab834292135");
}

TEST(BuildMID2, TextsJoinInMacDiskCpuOrderAndOnlyFlaggedOnes) {
  PopMgr::HardwareInfo hw;
  hw.mac = "001122AABBCC";
  hw.disk = "WD-WCAV1234567MODEL X";
  hw.cpu = "GenuineIntel,906ea,Brand";
  hw.flags = PopMgr::HW_DISK | PopMgr::HW_CPU;  // mac present but not flagged
  std::u16string id;
  ASSERT_EQ(PopMgr::BuildMID2(hw, &id, 1), 1);
  std::string digest = Sha1Hex(hw.disk + hw.cpu);
  ASSERT_EQ(id.size(), 44u);
  EXPECT_EQ(std::string(id.begin(), id.begin() + 40), digest);
  EXPECT_EQ(std::string(id.begin() + 40, id.begin() + 42), "2a");
  // The check byte covers all 42 characters before it, the 2a included.
  std::string head(id.begin(), id.begin() + 42);
  char crc[4];
  std::snprintf(crc, sizeof(crc), "%02x", Crc8Maxim(head));
  EXPECT_EQ(std::string(id.begin() + 42, id.end()), crc);
}

}  // namespace
