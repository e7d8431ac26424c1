// The six messages parsed from arbitrary bytes. Whatever parses must
// serialise, parse again to an equal message and serialise to the same bytes;
// fields the schema does not define travel along.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "common/pb/popinteract.pb.h"
#include "fuzz_targets.h"
#include "fuzz_util.h"

namespace popmgr_fuzz {
namespace {

int UnknownCount(const google::protobuf::Message& m) {
  return m.GetReflection()->GetUnknownFields(m).field_count();
}

template <typename M>
void RoundTrip(const uint8_t* data, size_t size) {
  M first;
  if (!first.ParseFromArray(data, static_cast<int>(size))) return;

  std::string wire;
  FUZZ_CHECK(first.SerializeToString(&wire));
  FUZZ_CHECK(wire.size() == first.ByteSizeLong());

  M second;
  FUZZ_CHECK(second.ParseFromString(wire));
  FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(first, second));
  FUZZ_CHECK(UnknownCount(first) == UnknownCount(second));
  std::string again;
  FUZZ_CHECK(second.SerializeToString(&again));
  FUZZ_CHECK(again == wire);

  // Parsing into a used message replaces what it held.
  M reused;
  reused.set_groupid("left over");
  reused.set_id("left over");
  FUZZ_CHECK(reused.ParseFromString(wire));
  std::string third;
  FUZZ_CHECK(reused.SerializeToString(&third));
  FUZZ_CHECK(third == wire);
}

void SilenceProtobufLog() {
  static const bool done = [] {
    google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 is reported per parse
    return true;
  }();
  (void)done;
}

}  // namespace

void FuzzPbMessages(const uint8_t* data, size_t size) {
  SilenceProtobufLog();
  RoundTrip<PopMgrPb::Register>(data, size);
  RoundTrip<PopMgrPb::UnRegister>(data, size);
  RoundTrip<PopMgrPb::ShowAction>(data, size);
  RoundTrip<PopMgrPb::ClientToPopMgrEvent>(data, size);
  RoundTrip<PopMgrPb::HelloToPopMgr>(data, size);
  RoundTrip<PopMgrPb::PopMgrToClientEvent>(data, size);
}

}  // namespace popmgr_fuzz

POPMGR_FUZZ_ENTRY(popmgr_fuzz::FuzzPbMessages)
