// A frame view and its PayloadReader over arbitrary bytes, checked against a
// small model of the header derivation and of the item reads; then copies and
// assignments of the view, appends to the copies and a rebuilt frame.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "fuzz_util.h"
#include "ipc/ipc_message.h"
#include "ipc/transport.h"

namespace popmgr_fuzz {
namespace {

enum class Op { kString, kWide, kInt32, kBlob };

size_t AlignUp4(size_t v) { return (v + 3) / 4 * 4; }

// The header size a view over (data, size) must derive.
uint32_t ModelHeaderSize(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
  uint32_t header = 0;
  if (size >= 4) header = static_cast<uint32_t>(size) - LoadU32(data);
  if (header > size) header = 0;
  if (header % 4 != 0) header = 0;
  return header;
}

// Reads the same items as PayloadReader, from the raw bytes.
class ModelReader {
 public:
  ModelReader(const uint8_t* begin, const uint8_t* end) : m_pos(begin), m_end(end) {}

  // The item's bytes (UTF-16LE for wide strings, four bytes for int32), or
  // false when the read must fail.
  bool Next(Op op, std::vector<uint8_t>* out) {
    if (m_failed || remaining() < 4) return Fail();
    const int32_t n = static_cast<int32_t>(LoadU32(m_pos));
    if (op == Op::kInt32) {
      out->assign(m_pos, m_pos + 4);
      m_pos += 4;
      return true;
    }
    m_pos += 4;
    size_t bytes = 0;
    if (op == Op::kWide) {
      if (n < 0 || n > std::numeric_limits<int32_t>::max() / 2) return Fail();
      bytes = static_cast<size_t>(n) * 2;
    } else {
      if (n < 0) return Fail();
      bytes = static_cast<size_t>(n);
    }
    if (bytes > remaining()) return Fail();
    out->assign(m_pos, m_pos + bytes);
    const size_t step = AlignUp4(bytes);
    m_pos = step >= remaining() ? m_end : m_pos + step;
    return true;
  }
  size_t remaining() const { return static_cast<size_t>(m_end - m_pos); }

 private:
  bool Fail() {
    m_failed = true;
    return false;
  }
  const uint8_t* m_pos;
  const uint8_t* m_end;
  bool m_failed = false;
};

std::vector<uint8_t> AsBytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> AsBytes(const std::u16string& w) {
  std::vector<uint8_t> out;
  for (char16_t c : w) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// One read through the real reader; a failed read must leave the output as it was.
bool RealNext(IPC::PayloadReader* reader, Op op, std::vector<uint8_t>* out) {
  switch (op) {
    case Op::kString:
    case Op::kBlob: {
      std::string s = "sentinel";
      const bool ok = op == Op::kString ? reader->NextString(&s) : reader->NextBlob(&s);
      if (!ok) FUZZ_CHECK(s == "sentinel");
      if (ok) *out = AsBytes(s);
      return ok;
    }
    case Op::kWide: {
      std::u16string w = u"sentinel";
      const bool ok = reader->NextWideString(&w);
      if (!ok) FUZZ_CHECK(w == u"sentinel");
      if (ok) *out = AsBytes(w);
      return ok;
    }
    case Op::kInt32: {
      int32_t v = 0x5EA1;
      const bool ok = reader->NextInt32(&v);
      if (!ok) FUZZ_CHECK(v == 0x5EA1);
      if (ok) {
        out->resize(4);
        std::memcpy(out->data(), &v, 4);
      }
      return ok;
    }
  }
  return false;
}

// Runs one read sequence through the real reader and the model side by side;
// returns the items read before the first failure.
std::vector<std::vector<uint8_t>> ReadBoth(const IPC::Pickle& pickle, const uint8_t* begin,
                                           const uint8_t* end, const std::vector<Op>& ops) {
  IPC::PayloadReader reader(pickle);
  ModelReader model(begin, end);
  FUZZ_CHECK(reader.remaining() == model.remaining());
  std::vector<std::vector<uint8_t>> items;
  bool failed = false;
  for (Op op : ops) {
    std::vector<uint8_t> got, want;
    const bool ok = RealNext(&reader, op, &got);
    const bool model_ok = model.Next(op, &want);
    FUZZ_CHECK(ok == model_ok);
    if (failed) FUZZ_CHECK(!ok);  // a failed reader stays failed
    if (!ok) {
      failed = true;
      continue;
    }
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(reader.remaining() == model.remaining());
    items.push_back(std::move(got));
  }
  return items;
}

std::vector<Op> Repeat(Op op, size_t n) { return std::vector<Op>(n, op); }

// Up to 16 reads chosen by the two-bit groups of a word.
std::vector<Op> OpsFromWord(uint32_t word) {
  std::vector<Op> ops;
  for (int i = 0; i < 16; ++i) ops.push_back(static_cast<Op>((word >> (2 * i)) & 3));
  return ops;
}

bool SameBytes(const IPC::Pickle& a, const IPC::Pickle& b) {
  if (a.size() != b.size()) return false;
  return a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0;
}

void CheckOwnedCopyOf(const IPC::Pickle& copy, const IPC::Pickle& view) {
  FUZZ_CHECK(!copy.is_view());
  FUZZ_CHECK(copy.valid());
  FUZZ_CHECK(copy.header_size() == view.header_size());
  FUZZ_CHECK(SameBytes(copy, view));
  FUZZ_CHECK(copy.capacity() % IPC::Pickle::kGrowthUnit == 0);
  FUZZ_CHECK(static_cast<size_t>(copy.capacity()) >= copy.size());
}

// Appends two items to an owned copy and checks where they landed.
void CheckAppend(IPC::Message* copy, const std::vector<uint8_t>& piece) {
  const uint32_t before = copy->payload_length();
  const size_t old_size = copy->size();
  const std::vector<uint8_t> old(copy->data(), copy->data() + old_size);
  const std::string text(piece.begin(), piece.end());
  FUZZ_CHECK(copy->AppendString(text));
  if (copy->header_size() < 4) return;  // no payload_length to check against

  const size_t at = AlignUp4(before);
  FUZZ_CHECK(copy->payload_length() == at + 4 + text.size());
  FUZZ_CHECK(copy->size() == static_cast<size_t>(copy->header_size()) + copy->payload_length());
  FUZZ_CHECK(std::memcmp(copy->data() + 4, old.data() + 4, old_size - 4) == 0);
  const uint8_t* item = copy->payload() + at;
  FUZZ_CHECK(LoadU32(item) == text.size());
  FUZZ_CHECK(text.empty() || std::memcmp(item + 4, text.data(), text.size()) == 0);
  for (size_t i = text.size(); i < AlignUp4(text.size()); ++i) FUZZ_CHECK(item[4 + i] == 0);

  std::u16string wide;
  for (size_t i = 0; i + 1 < piece.size(); i += 2)
    wide.push_back(static_cast<char16_t>(piece[i] | (piece[i + 1] << 8)));
  FUZZ_CHECK(copy->AppendWideString(wide));
  FUZZ_CHECK(copy->payload_length() == AlignUp4(at + 4 + text.size()) + 4 + wide.size() * 2);
  FUZZ_CHECK(static_cast<size_t>(copy->capacity()) >= AlignUp4(copy->size()));
}

}  // namespace

void FuzzIpcFrame(const uint8_t* data, size_t size) {
  const uint32_t header = ModelHeaderSize(data, size);
  const IPC::Message view(data, size);
  FUZZ_CHECK(view.is_view());
  FUZZ_CHECK(view.header_size() == static_cast<int>(header));
  FUZZ_CHECK(view.has_header() == (header >= 16));
  FUZZ_CHECK(view.size() == (header ? size : 0));
  if (header) FUZZ_CHECK(view.payload_length() == size - header);

  const auto bytes = static_cast<uint32_t>(size);
  const PopMgr::plat::CopyData block{IPC::kFrameMarker, data, bytes};
  FUZZ_CHECK(IPC::IsFrameBlock(block, view) == (header >= 16));
  FUZZ_CHECK(!IPC::IsFrameBlock(PopMgr::plat::CopyData{0x8889, data, bytes}, view));
  if (view.has_header()) {
    FUZZ_CHECK(view.routing_id() == static_cast<int32_t>(LoadU32(data + 4)));
    FUZZ_CHECK(view.type() == LoadU32(data + 8));
    FUZZ_CHECK(view.flags() == LoadU32(data + 12));
  } else {
    FUZZ_CHECK(view.routing_id() == 0 && view.type() == 0 && view.flags() == 0);
  }

  // The reader covers [header, size) when the block has a header, else nothing.
  const uint8_t* begin = header >= 4 ? data + header : data;
  const uint8_t* end = header >= 4 ? data + size : data;
  const size_t many = size / 4 + 2;
  const std::vector<std::vector<uint8_t>> frame_items =
      ReadBoth(view, begin, end, {Op::kWide, Op::kString, Op::kString});
  ReadBoth(view, begin, end, Repeat(Op::kString, many));
  ReadBoth(view, begin, end, Repeat(Op::kWide, many));
  ReadBoth(view, begin, end, Repeat(Op::kInt32, many));
  ReadBoth(view, begin, end, OpsFromWord(view.flags() ^ view.type()));

  // Copies own their bytes and outlive nothing of the input.
  IPC::Message copy(view);
  CheckOwnedCopyOf(copy, view);
  IPC::Message assigned;
  assigned = view;
  CheckOwnedCopyOf(assigned, view);
  IPC::Message& alias = assigned;
  assigned = alias;
  CheckOwnedCopyOf(assigned, view);
  IPC::Pickle other_header(8);
  (void)other_header.AppendString("some bytes of a pickle with another header size");
  other_header = view;
  CheckOwnedCopyOf(other_header, view);

  const std::vector<uint8_t> piece(data, data + (size < 37 ? size : 37));
  CheckAppend(&copy, piece);
  // A view assigned from an owner becomes an owner; the input stays untouched.
  IPC::Message view_then_owner(data, size);
  view_then_owner = copy;
  CheckOwnedCopyOf(view_then_owner, copy);
  if (header >= 4) {
    // The appended items read back through a view over the copy's bytes.
    const IPC::Message reread(copy.data(), copy.size());
    FUZZ_CHECK(reread.header_size() == copy.header_size());
    ReadBoth(reread, copy.payload(), copy.payload() + copy.payload_length(),
             Repeat(Op::kString, many));
  }

  // A frame rebuilt from the items read gives the same items back.
  if (view.has_header() && frame_items.size() >= 2) {
    IPC::Message rebuilt(view.routing_id(), view.type(), IPC::kFramePriority);
    std::u16string name;
    for (size_t i = 0; i + 1 < frame_items[0].size(); i += 2)
      name.push_back(static_cast<char16_t>(frame_items[0][i] | (frame_items[0][i + 1] << 8)));
    const std::string body(frame_items[1].begin(), frame_items[1].end());
    FUZZ_CHECK(rebuilt.AppendWideString(name));
    FUZZ_CHECK(rebuilt.AppendString(body));
    const IPC::Message back(rebuilt.data(), rebuilt.size());
    FUZZ_CHECK(back.has_header());
    FUZZ_CHECK(back.routing_id() == view.routing_id() && back.type() == view.type());
    FUZZ_CHECK(back.priority() == IPC::kFramePriority);
    IPC::PayloadReader reader(back);
    std::u16string name_back;
    std::string body_back;
    FUZZ_CHECK(reader.NextWideString(&name_back) && name_back == name);
    FUZZ_CHECK(reader.NextString(&body_back) && body_back == body);
    FUZZ_CHECK(reader.remaining() == 0);
  }
}

}  // namespace popmgr_fuzz

POPMGR_FUZZ_ENTRY(popmgr_fuzz::FuzzIpcFrame)
