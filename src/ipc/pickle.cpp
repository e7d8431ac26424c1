#include "ipc/pickle.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace IPC {
namespace {

// Sizes are kept in int32_t members, so no block may exceed what one can hold.
constexpr size_t kMaxBlock = static_cast<size_t>(std::numeric_limits<int32_t>::max());

size_t AlignUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void WriteU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

std::atomic<int> g_failAllocations{0};

// Zeroed memory, or null; the next allocations fail while a test asks so.
void* Allocate(size_t bytes) {
  // A failed exchange reloads pending, so concurrent callers use up the exact count and never push
  // it below zero.
  int pending = g_failAllocations.load(std::memory_order_relaxed);
  while (pending > 0) {
    if (g_failAllocations.compare_exchange_weak(pending, pending - 1)) return nullptr;
  }
  return std::calloc(bytes, 1);
}

}  // namespace

void FailPickleAllocationsForTest(int count) { g_failAllocations.store(count); }

Pickle::Pickle(int headerSize) {
  size_t h = AlignUp(headerSize < 4 ? 4 : static_cast<size_t>(headerSize), 4);
  size_t cap = AlignUp(h > static_cast<size_t>(kGrowthUnit) ? h : kGrowthUnit, kGrowthUnit);
  m_header = static_cast<uint8_t*>(Allocate(cap));
  if (m_header) {
    m_headerSize = static_cast<int32_t>(h);
    m_capacity = static_cast<int32_t>(cap);
  }
}

Pickle::Pickle(const void* data, size_t length)
    : m_header(static_cast<uint8_t*>(const_cast<void*>(data))), m_capacity(kViewCapacity) {
  if (!data || length > kMaxBlock) {
    m_header = nullptr;
    return;
  }
  uint32_t header = 0;
  // The header is whatever the stated payload leaves over: 24 bytes stating 8 give a header of 16.
  // A stated length above the real one wraps to a huge value, which the next check turns into 0,
  // no header.
  if (length >= 4) header = static_cast<uint32_t>(length) - ReadU32(m_header);
  if (header > length) header = 0;
  if (header % 4 != 0) header = 0;
  m_headerSize = static_cast<int32_t>(header);
}

Pickle::Pickle(const Pickle& other) { CopyFrom(other); }

Pickle& Pickle::operator=(const Pickle& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

void Pickle::CopyFrom(const Pickle& other) {
  // The new block is filled before the old one goes, so `other` may be a
  // view over this pickle's own block.
  uint8_t* block = nullptr;
  size_t cap = 0;
  if (other.valid()) {
    const size_t used = other.size();
    cap = AlignUp(used ? used : static_cast<size_t>(other.m_headerSize), kGrowthUnit);
    if (cap == 0) cap = kGrowthUnit;
    block = static_cast<uint8_t*>(Allocate(cap));
    if (block && used) std::memcpy(block, other.m_header, used);
  }
  FreeBlock();
  // An invalid source, or a block that could not be allocated, leaves an
  // invalid pickle: no block, no header.
  m_header = block;
  m_headerSize = block ? other.m_headerSize : 0;
  m_capacity = block ? static_cast<int32_t>(cap) : 0;
}

Pickle::~Pickle() { FreeBlock(); }

void Pickle::FreeBlock() {
  if (!is_view()) std::free(m_header);
  m_header = nullptr;
  m_capacity = 0;
}

uint32_t Pickle::payload_length() const {
  if (!m_header || m_headerSize < 4) return 0;
  return ReadU32(m_header);
}

size_t Pickle::size() const {
  if (!m_header || m_headerSize < 4) return 0;
  return static_cast<size_t>(m_headerSize) + payload_length();
}

bool Pickle::Resize(size_t needed) {
  // Doubling keeps repeated appends cheap; near the limit only the needed size is asked for. When
  // realloc fails the old block stays, so the pickle keeps its contents.
  size_t doubled = static_cast<size_t>(m_capacity) * 2;
  size_t cap = AlignUp(doubled > needed ? doubled : needed, kGrowthUnit);
  if (cap > kMaxBlock) cap = AlignUp(needed, kGrowthUnit);
  if (cap > kMaxBlock) return false;
  void* block = std::realloc(m_header, cap);
  if (!block) return false;
  m_header = static_cast<uint8_t*>(block);
  m_capacity = static_cast<int32_t>(cap);
  return true;
}

bool Pickle::AppendBytes(const void* data, int length) {
  if (is_view() || !m_header || length < 0 || (length > 0 && !data)) return false;
  size_t position = AlignUp(payload_length(), 4);
  size_t newLength = position + static_cast<size_t>(length);
  size_t needed = static_cast<size_t>(m_headerSize) + newLength;
  if (needed > kMaxBlock - 4) return false;
  if (needed > static_cast<size_t>(m_capacity) && !Resize(needed)) return false;
  WriteU32(m_header, static_cast<uint32_t>(newLength));
  uint8_t* dest = m_header + m_headerSize + position;
  if (length > 0) std::memcpy(dest, data, static_cast<size_t>(length));
  size_t padded = AlignUp(static_cast<size_t>(length), 4);
  std::memset(dest + length, 0, padded - static_cast<size_t>(length));
  return true;
}

bool Pickle::AppendInt32(int32_t value) { return AppendBytes(&value, sizeof value); }

bool Pickle::AppendBlob(const void* data, int length) {
  if (length < 0 || !m_header || is_view()) return false;
  uint32_t before = payload_length();
  if (!AppendInt32(length)) return false;
  if (AppendBytes(data, length)) return true;
  WriteU32(m_header, before);  // the item goes whole or not at all
  return false;
}

bool Pickle::AppendString(const std::string& value) {
  if (value.size() > kMaxBlock) return false;
  return AppendBlob(value.data(), static_cast<int>(value.size()));
}

// The count is in 16-bit units and the bytes are twice that: three units store 3, then 6 bytes and
// 2 of padding. If the second append fails, the old length is restored, so no lone count remains.
bool Pickle::AppendWideString(const std::u16string& value) {
  if (value.size() > kMaxBlock / 2 || !m_header || is_view()) return false;
  uint32_t before = payload_length();
  if (!AppendInt32(static_cast<int32_t>(value.size()))) return false;
  if (AppendBytes(value.data(), static_cast<int>(value.size() * 2))) return true;
  WriteU32(m_header, before);
  return false;
}

PayloadReader::PayloadReader(const Pickle& pickle) {
  if (pickle.header_size() < 4 || !pickle.data()) return;
  m_pos = pickle.payload();
  m_end = m_pos + pickle.payload_length();
}

// The last item's padding is not in the payload length, so the step is capped: with 3 bytes left,
// a 3-byte string moves to the end, not 4 bytes on.
void PayloadReader::Advance(size_t bytes) {
  size_t step = AlignUp(bytes, 4);
  m_pos = step >= remaining() ? m_end : m_pos + step;
}

bool PayloadReader::TakeCount(int32_t* count) {
  if (m_failed || remaining() < 4) {
    m_failed = true;
    return false;
  }
  std::memcpy(count, m_pos, 4);
  m_pos += 4;
  return true;
}

bool PayloadReader::NextInt32(int32_t* out) {
  int32_t value;
  if (!TakeCount(&value)) return false;
  *out = value;
  return true;
}

bool PayloadReader::NextString(std::string* out) {
  int32_t n;
  if (!TakeCount(&n)) return false;
  // The count comes from the frame itself, so it is checked against the bytes left before use; out
  // stays untouched on failure.
  if (n < 0 || static_cast<size_t>(n) > remaining()) {
    m_failed = true;
    return false;
  }
  out->assign(reinterpret_cast<const char*>(m_pos), static_cast<size_t>(n));
  Advance(static_cast<size_t>(n));
  return true;
}

bool PayloadReader::NextWideString(std::u16string* out) {
  int32_t n;
  if (!TakeCount(&n)) return false;
  // Limits n before it is doubled, so the product cannot wrap where size_t has 32 bits.
  if (n < 0 || n > std::numeric_limits<int32_t>::max() / 2 ||
      static_cast<size_t>(n) * 2 > remaining()) {
    m_failed = true;
    return false;
  }
  std::u16string text(static_cast<size_t>(n), u'\0');
  if (n > 0) std::memcpy(&text[0], m_pos, static_cast<size_t>(n) * 2);
  out->swap(text);
  Advance(static_cast<size_t>(n) * 2);
  return true;
}

}  // namespace IPC
