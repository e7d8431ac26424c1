// Cross-built libprotobuf, GoogleTest and GoogleMock link and run under Wine.
#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

namespace {

// Sends a message through the wire format and compares a second object, so the checked values can
// only come from the parsed bytes.
TEST(SelfTest, DescriptorProtoRoundTrip) {
  google::protobuf::DescriptorProto msg;
  msg.set_name("Probe");
  auto* field = msg.add_field();
  field->set_name("id");
  field->set_number(1);
  field->set_type(google::protobuf::FieldDescriptorProto::TYPE_INT64);

  std::string wire;
  ASSERT_TRUE(msg.SerializeToString(&wire));
  google::protobuf::DescriptorProto back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.name(), "Probe");
  // Must be fatal: field(0) below is out of range when the list came back empty.
  ASSERT_EQ(back.field_size(), 1);
  EXPECT_EQ(back.field(0).number(), 1);
  EXPECT_EQ(back.field(0).type(), google::protobuf::FieldDescriptorProto::TYPE_INT64);
  // The enum's name is not in the wire bytes; printing it needs the descriptor data, and HasSubstr
  // brings in GoogleMock.
  EXPECT_THAT(back.DebugString(), testing::HasSubstr("TYPE_INT64"));
}

TEST(SelfTest, StructRoundTripAndTruncatedInput) {
  google::protobuf::Struct s;
  (*s.mutable_fields())["k"].set_string_value("v\xe4\xb8\xad");  // valid UTF-8
  (*s.mutable_fields())["n"].set_number_value(2.5);
  // Map entries have no fixed order on the wire, but either one is length-delimited, so the cut
  // below works whichever comes last.
  std::string wire;
  ASSERT_TRUE(s.SerializeToString(&wire));

  google::protobuf::Struct back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.fields().at("k").string_value(), "v\xe4\xb8\xad");
  EXPECT_DOUBLE_EQ(back.fields().at("n").number_value(), 2.5);

  // Cutting the last byte leaves a length-delimited field short: parsing must fail.
  EXPECT_FALSE(back.ParseFromString(wire.substr(0, wire.size() - 1)));
}

}  // namespace
