/*
 * Pins the wire format of the generated protobuf messages to exact bytes, so that a change in the
 * schema or the library's behaviour shows up as a different hex string. Messages are filled and
 * serialized, or parsed from handmade bytes, and compared through HexBytes. Each test builds its
 * own messages, so the order of the tests doesn't matter. The failing inputs show what the parser
 * refuses: bad UTF-8 in a string and a length beyond the end.
 */
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "common/pb/popinteract.pb.h"
#include "text/text.h"

namespace {

using PopMgr::HexBytes;

TEST(Messages, SchemaIsRegisteredUnderItsFileName) {
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("popinteract.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "PopMgrPb");
  EXPECT_EQ(file->message_type_count(), 6);
  EXPECT_EQ(PopMgrPb::Register::descriptor()->field_count(), 8);
  EXPECT_EQ(PopMgrPb::Register::descriptor()->FindFieldByName("intervaltime")->number(), 7);
}

TEST(Messages, DefaultRegisterIsZeroBytes) {
  PopMgrPb::Register r;
  std::string out;
  ASSERT_TRUE(r.SerializeToString(&out));
  EXPECT_TRUE(out.empty());
  PopMgrPb::Register parsed;
  // The id set here shows that parsing clears the message first: empty input is valid and resets
  // it to defaults.
  parsed.set_id("x");
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_EQ(parsed.id(), "");
  EXPECT_EQ(parsed.priority(), 0);
}

TEST(Messages, RegisterFieldOrderAndEncoding) {
  PopMgrPb::Register r;
  // Set out of order on purpose; the output follows the field numbers. For intervaltime, tag 38 is
  // field 7 as a varint, and 300 becomes ac 02: 0x2c with the continue bit, then 2 * 128.
  r.set_agestage("s");
  r.set_intervaltime(300);
  r.set_lowlevel(1);
  r.set_cmd("c");
  r.set_exe("e");
  r.set_priority(2);
  r.set_id("i");
  r.set_groupid("g");
  std::string out;
  ASSERT_TRUE(r.SerializeToString(&out));
  EXPECT_EQ(HexBytes(out),
            "0a0167"
            "120169"
            "1802"
            "220165"
            "2a0163"
            "3001"
            "38ac02"
            "420173");
}

TEST(Messages, NegativeTypeIsTenByteVarint) {
  PopMgrPb::ClientToPopMgrEvent e;
  e.set_type(-1);
  std::string out;
  ASSERT_TRUE(e.SerializeToString(&out));
  // A negative int32 is extended to 64 bits before encoding, which takes ten bytes after the tag.
  EXPECT_EQ(HexBytes(out), "18ffffffffffffffffff01");
  EXPECT_EQ(out.size(), 11u);
}

TEST(Messages, InvalidUtf8FailsParse) {
  // field 2 (id), length 2, bytes C3 28 (invalid sequence)
  std::string bad("\x12\x02\xc3\x28", 4);
  PopMgrPb::PopMgrToClientEvent e;
  EXPECT_FALSE(e.ParseFromString(bad));
  PopMgrPb::Register r;
  EXPECT_FALSE(r.ParseFromString(bad));
}

TEST(Messages, TruncatedEncodingFailsParse) {
  PopMgrPb::HelloToPopMgr h;
  // The length says five bytes, but only two follow.
  EXPECT_FALSE(
      h.ParseFromString(std::string("\x0a\x05"
                                    "ab",
                                    4)));
}

TEST(Messages, UnknownFieldKeptAndWrittenAfterKnownFields) {
  // field 9 first on the wire, then fields 2 and 1
  std::string wire = std::string("\x48\x07", 2) +
                     "\x12\x01"
                     "b" +
                     "\x0a\x01"
                     "a";
  PopMgrPb::HelloToPopMgr h;
  ASSERT_TRUE(h.ParseFromString(wire));
  EXPECT_EQ(h.groupid(), "a");
  EXPECT_EQ(h.id(), "b");
  std::string out;
  ASSERT_TRUE(h.SerializeToString(&out));
  EXPECT_EQ(HexBytes(out),
            "0a0161"
            "120162"
            "4807");
}

}  // namespace
