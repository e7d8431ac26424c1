/*
 * Checks the frame container that carries messages between processes: its byte layout, growth,
 * copying, and reading back. Most tests build an owning message with the append calls, then
 * compare its raw bytes or open a second message as a view over them. A view borrows its buffer,
 * so the vector or message behind it has to stay alive while the view is read. Reference numbers
 * come from one counter shared by the process, so tests compare them relative to each other or
 * step the counter to a known value first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "ipc/ipc_message.h"
#include "ipc/transport.h"
#include "platform/thread.h"
#include "support/wait.h"

using namespace PopMgr;

namespace {

// The offset counts from the start of the block, header included, so payload offset 12 is passed
// as 16 + 12. The caller must keep offset + 4 within the block, since nothing is checked here.
// Copying with memcpy avoids an unaligned read and yields the value in host byte order.
uint32_t U32At(const IPC::Pickle& p, size_t offset) {
  uint32_t v;
  std::memcpy(&v, p.data() + offset, 4);
  return v;
}

// Takes size() bytes, not capacity(), so two frames compare equal even when their spare room
// differs.
std::vector<uint8_t> Bytes(const IPC::Pickle& p) {
  return std::vector<uint8_t>(p.data(), p.data() + p.size());
}

TEST(Frame, NewFrameIsSixteenBytesWithCapacity64) {
  IPC::Message m(IPC::ROUTING_CONFIG_CENTER, IPC::MSG_TYPE_REGISTER, IPC::kFramePriority);
  EXPECT_EQ(m.size(), 16u);
  EXPECT_EQ(m.payload_length(), 0u);
  EXPECT_EQ(m.capacity(), 64);
  EXPECT_EQ(m.header_size(), 16);
  EXPECT_EQ(m.routing_id(), 0);
  EXPECT_EQ(m.type(), 1u);
  EXPECT_EQ(m.priority(), 2u);
}

TEST(Frame, WideStringOfThreeUnitsIsPaddedAndNextItemAligned) {
  IPC::Message m(0, 1, 2);
  ASSERT_TRUE(m.AppendWideString(u"abc"));
  // A 4-byte count plus three 2-byte units gives 10. The padding up to 12 enters the length only
  // once another item follows.
  EXPECT_EQ(m.payload_length(), 10u);
  // Header 16 plus padded payload 12 is 28, so the two padding bytes read below lie inside the
  // block.
  ASSERT_GE(m.capacity(), 28);
  EXPECT_EQ(m.data()[16 + 10], 0);
  EXPECT_EQ(m.data()[16 + 11], 0);
  ASSERT_TRUE(m.AppendString("xyzzy"));
  EXPECT_EQ(U32At(m, 16 + 12), 5u);  // byte string item starts at payload offset 12
  EXPECT_EQ(m.payload_length(), 12u + 4u + 5u);
  EXPECT_EQ(m.size(), 16u + 21u);  // the last item's padding is not counted

  // The count of a wide string is in units, not bytes: 3 here, though the text takes 6 bytes.
  const std::vector<uint8_t> expectedPayload = {3, 0, 0, 0, 'a', 0,   'b', 0,   'c', 0,  0,
                                                0, 5, 0, 0, 0,   'x', 'y', 'z', 'z', 'y'};
  std::vector<uint8_t> got(m.payload(), m.payload() + m.payload_length());
  EXPECT_EQ(got, expectedPayload);
}

TEST(Frame, HundredByteBlobGrowsCapacityTo128) {
  IPC::Message m(0, 3, 2);
  std::vector<uint8_t> blob(100, 0xAB);
  ASSERT_TRUE(m.AppendBlob(blob.data(), 100));
  // 16 header, 4 count and 100 data bytes need 120, which rounds up to the next multiple of 64.
  EXPECT_EQ(m.capacity(), 128);
  EXPECT_EQ(m.payload_length(), 104u);
  EXPECT_FALSE(m.AppendBlob(blob.data(), -1));
  EXPECT_EQ(m.payload_length(), 104u);
}

TEST(Frame, HeaderWireLayout) {
  IPC::Message m(1, 4, 2);
  EXPECT_TRUE(m.AppendWideString(u"s"));
  EXPECT_EQ(U32At(m, 0), m.payload_length());
  EXPECT_EQ(U32At(m, 4), 1u);
  EXPECT_EQ(U32At(m, 8), 4u);
  // The flags word packs the priority in bits 0 to 7, the reference number in the 14 bits above,
  // and the process id modulo 1024 in the top 10.
  uint32_t flags = U32At(m, 12);
  EXPECT_EQ(flags & 0xFF, 2u);
  EXPECT_EQ(flags >> 22, plat::CurrentProcessId() % 1024u);
}

TEST(Frame, ReferenceNumbersAreConsecutiveAndWrap) {
  IPC::Message a(0, 1, 2), b(0, 1, 2);
  // The modulo covers a counter that stands at 16383 for the first message, where the second gets
  // 0.
  EXPECT_EQ((a.reference_number() + 1) % IPC::kReferenceModulus, b.reference_number());
  // Advance the counter to just before the wrap.
  uint32_t next = IPC::Message::NextReferenceNumber();
  while (next != 16383) next = IPC::Message::NextReferenceNumber();
  IPC::Message wrapped(0, 1, 2);
  EXPECT_EQ(wrapped.reference_number(), 0u);
  IPC::Message after(0, 1, 2);
  EXPECT_EQ(after.reference_number(), 1u);
}

TEST(Frame, ReferenceNumbersAreUniqueAcrossThreads) {
  constexpr int kThreads = 8, kPer = 500;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own inner vector without a lock.
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) seen[t].push_back(IPC::Message::NextReferenceNumber());
    });
  testsupport::JoinAll(threads, "the threads drawing reference numbers");
  std::set<uint32_t> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPer));  // 4000 < 16384: no wrap collision
}

TEST(Frame, CopyIsDeepAndSized) {
  IPC::Message m(0, 1, 2);
  EXPECT_TRUE(m.AppendWideString(u"stub"));
  EXPECT_TRUE(m.AppendString(std::string(70, 'x')));
  IPC::Message copy(m);
  EXPECT_NE(copy.data(), m.data());
  EXPECT_EQ(Bytes(copy), Bytes(m));
  // The copy may choose its own capacity, so only the 64-byte granularity and sufficient room are
  // required, not equality with the source.
  EXPECT_EQ(copy.capacity() % 64, 0);
  EXPECT_GE(static_cast<size_t>(copy.capacity()), copy.size());
}

TEST(Frame, AssignmentFromViewAndSelf) {
  IPC::Message src(0, 2, 2);
  EXPECT_TRUE(src.AppendString("payload"));
  std::vector<uint8_t> wire = Bytes(src);
  IPC::Message view(wire.data(), wire.size());
  IPC::Message owner(1, 4, 2);
  owner = view;
  EXPECT_FALSE(owner.is_view());
  EXPECT_EQ(Bytes(owner), wire);
  IPC::Message& same = owner;
  owner = same;
  EXPECT_EQ(Bytes(owner), wire);
  // A view that is assigned becomes an owner and never frees the viewed bytes.
  IPC::Message view2(wire.data(), wire.size());
  view2 = src;
  EXPECT_FALSE(view2.is_view());
  EXPECT_TRUE(view2.AppendString("more"));
  // Had the append above written through to the viewed buffer, these bytes would no longer match
  // the source.
  EXPECT_EQ(Bytes(IPC::Message(wire.data(), wire.size())), Bytes(src));
}

TEST(Frame, AssignmentFromAViewOverItsOwnBlockKeepsTheBytes) {
  // Capacities 64 and 128: the assignment needs a new block of 128.
  IPC::Message m(0, 3, 2);
  // 16 + 4 + 90 is 110 bytes, hence the block of 128.
  EXPECT_TRUE(m.AppendString(std::string(90, 'q')));
  const std::vector<uint8_t> before = Bytes(m);
  // The right-hand side points into the block being replaced, so the old block must stay allocated
  // until its bytes are copied.
  m = IPC::Message(m.data(), m.size());
  EXPECT_FALSE(m.is_view());
  EXPECT_EQ(Bytes(m), before);

  IPC::Message small(0, 1, 2);
  EXPECT_TRUE(small.AppendString("abc"));
  const std::vector<uint8_t> smallBefore = Bytes(small);
  // At 23 bytes the frame fits the smallest block, so source and destination may be the same
  // memory.
  small = IPC::Message(small.data(), small.size());
  EXPECT_EQ(Bytes(small), smallBefore);
}

TEST(Frame, InvalidFrameStaysInvalidAcrossCopiesAndAssignments) {
  // Arms a single allocation failure, which the next constructor uses up; the later message can
  // allocate normally again.
  IPC::FailPickleAllocationsForTest(1);
  const IPC::Message invalid(0, 1, 2);
  ASSERT_FALSE(invalid.valid());
  EXPECT_FALSE(invalid.has_header());

  const IPC::Message copy(invalid);
  EXPECT_FALSE(copy.valid());
  EXPECT_FALSE(copy.has_header());
  EXPECT_EQ(copy.size(), 0u);

  IPC::Message assigned(0, 3, 2);
  EXPECT_TRUE(assigned.AppendString("kept?"));
  assigned = invalid;
  EXPECT_FALSE(assigned.valid());
  EXPECT_FALSE(assigned.has_header());

  // A copy whose own block cannot be allocated is invalid, not a zero header.
  IPC::Message good(0, 3, 2);
  EXPECT_TRUE(good.AppendString("payload"));
  // Armed only after the source is complete, so that the failure hits the copy's block and not the
  // source's.
  IPC::FailPickleAllocationsForTest(1);
  const IPC::Message failedCopy(good);
  EXPECT_FALSE(failedCopy.valid());
  EXPECT_FALSE(failedCopy.has_header());
  // Valid again from a valid source.
  assigned = good;
  EXPECT_TRUE(assigned.valid());
  EXPECT_EQ(Bytes(assigned), Bytes(good));
}

TEST(Frame, ViewRoundTripReadsItems) {
  IPC::Message m(1, 4, 2);
  EXPECT_TRUE(m.AppendWideString(u"abc"));
  EXPECT_TRUE(m.AppendString(std::string("\x08\x01", 2)));
  std::vector<uint8_t> wire = Bytes(m);
  IPC::Message view(wire.data(), wire.size());
  ASSERT_TRUE(view.has_header());
  EXPECT_TRUE(view.is_view());
  EXPECT_EQ(view.routing_id(), 1);
  EXPECT_EQ(view.type(), 4u);
  EXPECT_FALSE(view.AppendString("x"));  // views are read-only
  IPC::PayloadReader r(view);
  std::u16string name;
  std::string body;
  ASSERT_TRUE(r.NextWideString(&name));
  ASSERT_TRUE(r.NextString(&body));
  EXPECT_EQ(name, u"abc");
  EXPECT_EQ(body, std::string("\x08\x01", 2));
  // Both items are consumed by now; a failed read must leave the output string as it was.
  std::string more = "unchanged";
  EXPECT_FALSE(r.NextString(&more));
  EXPECT_EQ(more, "unchanged");
}

struct BadView {
  const char* what;
  std::vector<uint8_t> bytes;
};

TEST(Frame, BlocksThatAreNotFramesHaveNoHeaderAndEmptyReader) {
  // The header size is derived as block size minus payload length: 8 - 2 gives 6, which is
  // unaligned, and 8 - 0 gives 8, too short for the 16-byte header. In the second case 255 payload
  // bytes are claimed by a block of 16.
  std::vector<BadView> cases = {
      {"3 bytes", {1, 2, 3}},
      {"payload_length beyond block", {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"header size 6", {2, 0, 0, 0, 0, 0, 0, 0}},
      {"8-byte block with header 8", {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    IPC::Message view(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(view.has_header()) << c.what;
    EXPECT_EQ(view.routing_id(), 0) << c.what;
    IPC::PayloadReader r(view);
    std::string s = "keep";
    EXPECT_FALSE(r.NextString(&s)) << c.what;
    EXPECT_EQ(s, "keep") << c.what;
  }
  // The derived header of 6 bytes is rejected as unaligned, not read.
  std::vector<uint8_t> six = {2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(IPC::Message(six.data(), six.size()).header_size(), 0);
}

TEST(Frame, OversizedCountsFailToRead) {
  struct Case {
    int32_t count;
    bool wide;
  };
  // Doubling 0x40000000 or the int32 maximum for 2-byte units overflows a signed 32-bit size, so a
  // bounds check done in that type could pass. 1000 is simply more than the 4 bytes that follow
  // the count.
  for (Case c : {Case{0x40000000, true}, Case{-1, true}, Case{-1, false}, Case{1000, false},
                 Case{std::numeric_limits<int32_t>::max(), true}}) {
    IPC::Message m(1, 4, 2);
    // The bare integer stands where an item's count belongs, forging a string header with only
    // four bytes behind it.
    EXPECT_TRUE(m.AppendInt32(c.count));
    EXPECT_TRUE(m.AppendInt32(0));
    std::vector<uint8_t> wire = Bytes(m);
    IPC::Message view(wire.data(), wire.size());
    IPC::PayloadReader r(view);
    std::u16string w = u"keep";
    std::string s = "keep";
    bool ok = c.wide ? r.NextWideString(&w) : r.NextString(&s);
    EXPECT_FALSE(ok) << c.count;
    EXPECT_EQ(w, u"keep");
    EXPECT_EQ(s, "keep");
  }
}

TEST(Frame, TransportBlockCoversHeaderAndPayload) {
  IPC::Message m(0, 5, 2);
  EXPECT_TRUE(m.AppendString("abcde"));
  PopMgr::plat::CopyData block = IPC::BlockForFrame(m);
  EXPECT_EQ(block.marker, 0x8888u);
  // The payload is a 4-byte count plus 5 characters, without padding after the last item.
  EXPECT_EQ(block.size, 16u + 9u);
  // The block borrows the message's memory, so the message must outlive its use.
  EXPECT_EQ(block.data, m.data());
  IPC::Message view(block.data, block.size);
  EXPECT_TRUE(IPC::IsFrameBlock(block, view));
  // The bytes still form a valid frame; the wrong marker alone must be enough to refuse the block.
  block.marker = 0x8889;
  EXPECT_FALSE(IPC::IsFrameBlock(block, view));
}

}  // namespace
