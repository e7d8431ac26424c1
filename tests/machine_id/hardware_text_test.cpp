// Text repairs of the disk identity: ATA byte order and descriptor serials.
#include <gtest/gtest.h>

#include <string>

#include "machine_id/disk_serial.h"

namespace {

std::string Fixed(std::string text, size_t length) {
  PopMgr::FixAtaString(&text[0], length);
  return text;
}

TEST(FixAtaString, SwapsPairsAfterMovingLeadingSpaces) {
  EXPECT_EQ(Fixed("DWW-AC1V325476", 14), "WD-WCAV1234567");
  // Leading spaces move to the end when an even remainder is left.
  EXPECT_EQ(Fixed("  DWW-AC1V325476", 16), "WD-WCAV1234567  ");
  // One leading space leaves an odd remainder: nothing changes.
  EXPECT_EQ(Fixed(" WD-WCAV123456", 14), " WD-WCAV123456");
  // Odd or too short lengths are left alone.
  EXPECT_EQ(Fixed("ABC", 3), "ABC");
  EXPECT_EQ(Fixed("A", 1), "A");
  // All spaces: nothing left to swap.
  EXPECT_EQ(Fixed("    ", 4), "    ");
  // Only the first `length` bytes take part.
  EXPECT_EQ(Fixed("BADC!", 4), "ABCD!");
}

struct DecodeCase {
  const char* serial;
  int swap;
  const char* expected;  // nullptr: disk stays unchanged
};

TEST(DecodeDescriptorSerial, Cases) {
  const DecodeCase cases[] = {
      {"20202020202057442d5743415631323334353637", 0, "WD-WCAV1234567"},
      {"20202020202057442d5743415631323334353637", 1, "DWW-AC1V325476"},
      {"20202020202057442D5743415631323334353637", 0, "WD-WCAV1234567"},  // upper-case digits
      {"WD-WCAV1234567", 0, "WD-WCAV1234567"},
      {"WD-WCAV1234567", 1, "DWW-AC1V325476"},
      {" WD-WCAV123456", 1, "WD-WCAV123456"},  // odd remainder: not swapped
      {" WD-WCAV123456", 0, "WD-WCAV123456"},
      {"  S1234  ", 0, "S1234"},  // white space trimmed
      {"3130", 0, "3130"},        // only 40 digits count as hexadecimal
      {"3130", 1, "1303"},
      {"123", 0, nullptr},                                         // fewer than 4 characters
      {"20202020202057442d574341563132333435363738", 0, nullptr},  // 42 characters
      {"20202020202057442d5743415631323334353637A", 0, nullptr},   // 41 characters
      {"2020202020202020202020202020202020202020", 0, ""},         // all spaces
      {"5744000000000000000000000000000000000000", 1, "DW"},       // swap stops at the null
  };
  for (const DecodeCase& c : cases) {
    std::string disk = "unchanged";
    PopMgr::DecodeDescriptorSerial(c.serial, disk, c.swap);
    EXPECT_EQ(disk, c.expected ? c.expected : "unchanged") << c.serial << " swap " << c.swap;
  }
}

}  // namespace
