// The peer's JSON writer and frame decoder on good, malformed and hostile
// input (run under ASan in the native tree: nothing is read out of bounds).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/pb/popinteract.pb.h"
#include "ipc/ipc_message.h"
#include "peer_json.h"
#include "peer_wire.h"

namespace {

using namespace PopMgr::peer;
using std::string_literals::operator""s;

// The 8-bit texts as Latin-1, which keeps every byte visible.
std::u16string Latin1(std::string_view text) {
  // Goes through unsigned char so that byte E9 becomes U+00E9; a signed char would be extended to
  // U+FFE9.
  std::u16string out;
  for (unsigned char c : text) out += static_cast<char16_t>(c);
  return out;
}

std::string Frame(int32_t route, uint32_t type, const std::u16string& stub,
                  const std::string& bytes) {
  // The payload holds two items in a fixed order: the stub name as a wide string, then the
  // serialized message. DecodeFrame expects them in this order.
  IPC::Message m(route, type, IPC::kFramePriority);
  EXPECT_TRUE(m.AppendWideString(stub));
  EXPECT_TRUE(m.AppendString(bytes));
  // Copies the frame out, since the message and its buffer end with this function.
  return std::string(reinterpret_cast<const char*>(m.data()), m.size());
}

TEST(PeerJsonTest, QuoteEscapesAndRepairs) {
  // Inputs with a zero byte need the s suffix, or the string would stop there. The slash and 7F
  // pass through unescaped. In the repairs every bad byte gets its own U+FFFD, so a broken
  // three-byte sequence gives three, and the quote after a cut sequence is still escaped.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"\x01\x1f\x7f"s, "\"\\u0001\\u001f\x7f\""},
      {"a\0b"s, "\"a\\u0000b\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Each byte that starts no valid character becomes U+FFFD.
      {"\x80x", "\"\xEF\xBF\xBDx\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong '/'
      {"\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong, 3 bytes
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},        // cut short at the end
      {"\xE2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\""},  // cut short by a quote
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(PeerJsonTest, QuoteWideConvertsPairsAndReplacesLoneSurrogates) {
  // A proper pair joins into one character: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600,
  // four bytes in UTF-8. Half a pair gives a single U+FFFD.
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"ab\u00e9", "\"ab\xC3\xA9\""},
      {u"\xD83D\xDE00", "\"\xF0\x9F\x98\x80\""},
      {u"\xD800x", "\"\xEF\xBF\xBDx\""},
      {u"x\xDC00", "\"x\xEF\xBF\xBD\""},
      {u"\xDE00\xD83D", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a pair the wrong way round
      {u"\x0001\"", "\"\\u0001\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWide(c.in), c.out) << c.out;
}

TEST(PeerJsonTest, IsoTimeCarriesTheUtcOffset) {
  // Offsets are minutes east of UTC: -210 is 3 * 60 + 30 to the west, so -03:30. For -30 the hour
  // part is 0 and carries no sign, so the sign has to come from the whole offset.
  const struct {
    int offset;
    const char* out;
  } cases[] = {
      {60, "2026-12-25T23:59:01.123+01:00"},
      {0, "2026-12-25T23:59:01.123+00:00"},
      {-210, "2026-12-25T23:59:01.123-03:30"},
      {-30, "2026-12-25T23:59:01.123-00:30"},  // the sign of an offset under an hour
      {345, "2026-12-25T23:59:01.123+05:45"},
  };
  for (const auto& c : cases) {
    WallTime t{2026, 12, 25, 23, 59, 1, 123, c.offset};
    EXPECT_EQ(IsoTime(t), c.out);
  }
  // Single digits are padded to two places and milliseconds to three, which keeps the text at a
  // fixed width.
  EXPECT_EQ(IsoTime(WallTime{2027, 1, 2, 3, 4, 5, 6, 0}), "2027-01-02T03:04:05.006+00:00");
}

// Every message the peer decodes, with every field set.
TEST(PeerWireTest, EveryMessageTypeDecodesWithItsFieldsByName) {
  PopMgrPb::Register reg;
  reg.set_groupid("g");
  reg.set_id("id1");
  reg.set_priority(-5);
  reg.set_exe("a.exe");
  reg.set_cmd("/x");
  reg.set_lowlevel(3);
  // Above the int32 maximum of 2147483647. Read as a signed 32-bit number it would come out as
  // -1294967296.
  reg.set_intervaltime(3000000000u);
  reg.set_agestage("s");
  PopMgrPb::UnRegister unreg;
  unreg.set_groupid("g");
  unreg.set_id("id2");
  unreg.set_agestage("t");
  PopMgrPb::ClientToPopMgrEvent up;
  up.set_groupid("g");
  up.set_id("id3");
  up.set_type(-1);
  PopMgrPb::PopMgrToClientEvent down;
  down.set_groupid("g");
  down.set_id("id4");
  down.set_type(7);
  PopMgrPb::HelloToPopMgr hello;
  hello.set_groupid("g");
  hello.set_id("id5");
  // Texts and numbers are listed apart because a decoded field is one or the other, told by its
  // text flag.
  const struct {
    uint32_t type;
    const google::protobuf::Message* message;
    const char* kind;
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, int64_t>> numbers;
  } cases[] = {
      {1,
       &reg,
       "Register",
       {{"groupid", "g"}, {"id", "id1"}, {"exe", "a.exe"}, {"cmd", "/x"}, {"agestage", "s"}},
       {{"priority", -5}, {"lowlevel", 3}, {"intervaltime", 3000000000LL}}},
      {2, &unreg, "UnRegister", {{"groupid", "g"}, {"id", "id2"}, {"agestage", "t"}}, {}},
      {3, &up, "ClientToPopMgrEvent", {{"groupid", "g"}, {"id", "id3"}}, {{"type", -1}}},
      {4, &down, "PopMgrToClientEvent", {{"groupid", "g"}, {"id", "id4"}}, {{"type", 7}}},
      {5, &hello, "HelloToPopMgr", {{"groupid", "g"}, {"id", "id5"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string bytes = c.message->SerializeAsString();
    // Only type 4, the event that goes down to a client, is sent on route 1 here; the others use
    // route 0. The accented letter checks that the stub name survives beyond ASCII.
    const DecodedFrame f = DecodeFrame(Frame(c.type == 4 ? 1 : 0, c.type, u"stub\u00e9", bytes));
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.route, c.type == 4 ? 1 : 0);
    EXPECT_EQ(f.type, c.type);
    // Only the low byte, which holds the priority, is compared.
    EXPECT_EQ(f.flags & 0xFFu, IPC::kFramePriority);
    EXPECT_EQ(f.stub, u"stub\u00e9");
    // The raw bytes stay available next to the decoded message.
    EXPECT_EQ(f.bytes, bytes);
    ASSERT_TRUE(f.message.has_value());
    EXPECT_EQ(f.message->kind, c.kind);
    EXPECT_TRUE(f.message->unknown.empty());
    // Together with the lookups below, the count rules out extra fields.
    EXPECT_EQ(f.message->fields.size(), c.texts.size() + c.numbers.size());
    for (const auto& [name, value] : c.texts) {
      const Field* field = f.message->Find(name);
      ASSERT_NE(field, nullptr) << name;
      EXPECT_TRUE(field->text);
      EXPECT_EQ(field->bytes, value) << name;
    }
    for (const auto& [name, value] : c.numbers) {
      const Field* field = f.message->Find(name);
      ASSERT_NE(field, nullptr) << name;
      EXPECT_FALSE(field->text);
      EXPECT_EQ(field->number, value) << name;
    }
  }
}

TEST(PeerWireTest, MalformedEncodingsAreNamedAndYieldNoFields) {
  // A bad tag is reported at the offset of the tag, a bad value at the offset just after it. A
  // varint may take ten bytes at most, so the one with eleven is overlong. The tag 80 80 80 80 10
  // is 0x10 << 28 = 2^32, and shifting out the three wire type bits leaves field number 2^29.
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"\x80", "truncated or overlong tag at byte 0"},
      {"\x18", "truncated or overlong varint at byte 1"},
      {"\x18\x80", "truncated or overlong varint at byte 1"},
      {"\x18" + std::string(10, '\xFF') + "\x01", "truncated or overlong varint at byte 1"},
      {"\x00\x01"s, "field number out of range at byte 0"},
      {"\x80\x80\x80\x80\x10", "field number out of range at byte 0"},  // 2^29 is one too many
      {"\x0a", "truncated or overlong length at byte 1"},
      {"\x0a\x05"
       "abcd",
       "length beyond the end at byte 1"},
      {"\x0a\xFF\xFF\xFF\xFF\x0F", "length beyond the end at byte 1"},  // 4 GiB
      {"\x0a\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01",
       "length beyond the end at byte 1"},  // 2^64 - 1
      {"\x0d\x01\x02\x03", "truncated fixed32 at byte 1"},
      {"\x09\x01\x02\x03\x04\x05\x06\x07", "truncated fixed64 at byte 1"},
      {"\x0b", "wire type 3 at byte 0"},
      {"\x0c", "wire type 4 at byte 0"},
      {"\x0e", "wire type 6 at byte 0"},
      {"\x0f", "wire type 7 at byte 0"},
      {"\x18\x01\x0b", "wire type 3 at byte 2"},  // after a good field
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto m = DecodeMessage(IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT, c.bytes);
    // Malformed bytes still give a message object, which carries the error. An empty result is for
    // types that have no message.
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->error, c.error);
    // Nothing is kept from before the error: in the last case a good type field comes first and is
    // dropped too.
    EXPECT_TRUE(m->fields.empty());
    EXPECT_TRUE(m->unknown.empty());
    const DecodedFrame f = DecodeFrame(Frame(0, 3, u"s", c.bytes));
    // At frame level the same error is prefixed with the name of the message kind.
    EXPECT_EQ(f.error, "ClientToPopMgrEvent: "s + c.error);
  }
}

TEST(PeerWireTest, UnknownFieldsAndWrongWireTypesAreKeptApart) {
  // Unknown entries are field number, wire type, number and bytes. A tag is the field number times
  // 8 plus the wire type: 0x55 = 85 = 10 * 8 + 5, a fixed32, whose bytes 01 00 00 80 read low byte
  // first as 0x80000001. A field the schema knows but that arrives with another wire type also
  // lands here, and the schema's field keeps its default.
  const struct {
    const char* name;
    std::string bytes;
    int64_t type;    // the schema's "type" field
    std::string id;  // the schema's "id" field
    std::vector<WireField> unknown;
  } cases[] = {
      {"field 9 varint", "\x48\x07", 0, "", {{9, 0, 7, ""}}},
      {"field 10 fixed32", "\x55\x01\x00\x00\x80"s, 0, "", {{10, 5, 0x80000001u, ""}}},
      {"field 11 fixed64",
       "\x59\x01\x00\x00\x00\x00\x00\x00\x80"s,
       0,
       "",
       {{11, 1, 0x8000000000000001u, ""}}},
      {"field 12 bytes", "\x62\x02\x00\xFF"s, 0, "", {{12, 2, 0, "\x00\xFF"s}}},
      {"int32 field as bytes", "\x1a\x01x", 0, "", {{3, 2, 0, "x"}}},
      {"string field as varint", "\x10\x05", 0, "", {{2, 0, 5, ""}}},
      {"string field as fixed32", "\x15\x01\x02\x03\x04", 0, "", {{2, 5, 0x04030201u, ""}}},
      {"the last occurrence wins",
       "\x18\x01\x12\x01"
       "a\x18\x02\x12\x01"
       "b",
       2,
       "b",
       {}},
      {"int32 -1 in ten bytes", "\x18\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", -1, "", {}},
      {"int32 from a wider varint", "\x18\x80\x80\x80\x80\x10", 0, "", {}},  // 2^32 truncates to 0
      {"empty", "", 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = DecodeMessage(IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT, c.bytes);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->error, "");
    // The three schema fields are there even when the input lacks them, so the results of Find can
    // be used below without a null check.
    ASSERT_EQ(m->fields.size(), 3u);
    EXPECT_EQ(m->Find("type")->number, c.type);
    EXPECT_EQ(m->Find("id")->bytes, c.id);
    // Must stop the test on a mismatch, since the loop indexes both lists.
    ASSERT_EQ(m->unknown.size(), c.unknown.size());
    for (size_t i = 0; i < c.unknown.size(); ++i) {
      EXPECT_EQ(m->unknown[i].number, c.unknown[i].number);
      EXPECT_EQ(m->unknown[i].wireType, c.unknown[i].wireType);
      EXPECT_EQ(m->unknown[i].value, c.unknown[i].value);
      EXPECT_EQ(m->unknown[i].bytes, c.unknown[i].bytes);
    }
  }
}

TEST(PeerWireTest, FramesThatAreCutOrIncompleteAreNamed) {
  const std::string good = Frame(0, 5, u"stub", "\x12\x01x");
  // Any cut of a frame breaks its length field: no header.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_EQ(DecodeFrame(std::string_view(good.data(), n)).error, "no frame header") << n;
  EXPECT_EQ(DecodeFrame(good).error, "");

  IPC::Message headerOnly(0, 1, IPC::kFramePriority);
  // The decoder reports the first missing item but still fills in what it can: the type from the
  // header and a message decoded from no bytes.
  const DecodedFrame bare = DecodeFrame(headerOnly);
  EXPECT_EQ(bare.error, "no stub name item");
  EXPECT_EQ(bare.type, 1u);
  ASSERT_TRUE(bare.message.has_value());  // an empty Register: every field at its default
  EXPECT_EQ(bare.message->error, "");

  IPC::Message stubOnly(0, 2, IPC::kFramePriority);
  ASSERT_TRUE(stubOnly.AppendWideString(u"s"));
  const DecodedFrame noMessage = DecodeFrame(stubOnly);
  EXPECT_EQ(noMessage.error, "no message item");
  // What was read before the missing item is kept.
  EXPECT_EQ(noMessage.stub, u"s");

  // A stub name whose count runs past the payload.
  IPC::Message longName(0, 2, IPC::kFramePriority);
  // The number takes the place of the string's length: it promises 1000 characters and none
  // follow.
  ASSERT_TRUE(longName.AppendInt32(1000));
  EXPECT_EQ(DecodeFrame(longName).error, "no stub name item");
  IPC::Message negative(0, 2, IPC::kFramePriority);
  // A negative count must be refused as well; taken as an unsigned size it would be huge.
  ASSERT_TRUE(negative.AppendInt32(-2));
  EXPECT_EQ(DecodeFrame(negative).error, "no stub name item");

  // Types without a message carry their bytes undecoded.
  const DecodedFrame other = DecodeFrame(Frame(7, 9, u"s", "\xFF"));
  // FF is no valid encoding, yet there is no error, because bytes of a type without a message are
  // not parsed.
  EXPECT_EQ(other.error, "");
  EXPECT_EQ(other.route, 7);
  EXPECT_FALSE(other.message.has_value());
  EXPECT_EQ(other.bytes, "\xFF");
}

TEST(PeerJsonTest, FrameLinesKeepTheirShape) {
  PopMgrPb::PopMgrToClientEvent down;
  // E9 alone is not valid UTF-8, and the protobuf parser would refuse it. The peer's decoder keeps
  // the byte and leaves the conversion to the function passed to FrameJson: Latin1 makes it
  // U+00E9, written as C3 A9.
  down.set_groupid("g\xE9");
  down.set_id("a\"b");
  down.set_type(4);
  // Adds two fields the schema lacks: 48 07 is field 9 with varint 7, and 62 01 AB is field 12
  // with one byte. In the JSON, unknown bytes are shown as hex.
  std::string bytes = down.SerializeAsString() + "\x48\x07\x62\x01\xAB";
  EXPECT_EQ(
      FrameJson("out", DecodeFrame(Frame(1, 4, u"st", bytes)), Latin1),
      "{\"dir\":\"out\",\"route\":1,\"type\":4,\"stub\":\"st\",\"kind\":\"PopMgrToClientEvent\","
      "\"message\":{\"groupid\":\"g\xC3\xA9\",\"id\":\"a\\\"b\",\"type\":4},"
      "\"unknown\":[{\"field\":9,\"wire\":\"varint\",\"value\":7},"
      "{\"field\":12,\"wire\":\"bytes\",\"value\":\"ab\"}]}");
  // For a malformed message the line has a null message, the plain word "malformed" instead of the
  // detailed error, and the raw bytes as hex so that nothing is lost.
  EXPECT_EQ(FrameJson("in", DecodeFrame(Frame(0, 5, u"st", "\x0b")), Latin1),
            "{\"dir\":\"in\",\"route\":0,\"type\":5,\"stub\":\"st\",\"kind\":\"HelloToPopMgr\","
            "\"message\":null,\"error\":\"malformed\",\"bytes\":\"0b\"}");
  IPC::Message stubOnly(0, 5, IPC::kFramePriority);
  ASSERT_TRUE(stubOnly.AppendWideString(u"st"));
  // A missing item is different from a malformed one: the message appears with default values, the
  // unknown list is empty and the error text is given as it is.
  EXPECT_EQ(
      FrameJson("in", DecodeFrame(stubOnly), Latin1),
      "{\"dir\":\"in\",\"route\":0,\"type\":5,\"stub\":\"st\",\"kind\":\"HelloToPopMgr\","
      "\"message\":{\"groupid\":\"\",\"id\":\"\"},\"unknown\":[],\"error\":\"no message item\"}");
  // A type without a message has no kind and no error, only its bytes as hex.
  EXPECT_EQ(FrameJson("in", DecodeFrame(Frame(0, 0, u"st", "\x01\x02")), Latin1),
            "{\"dir\":\"in\",\"route\":0,\"type\":0,\"stub\":\"st\",\"message\":null,\"bytes\":"
            "\"0102\"}");
}

}  // namespace
