// A growable byte block made of a fixed-size header followed by 4-byte-aligned
// payload items. The first header field is always payload_length. A Pickle
// either owns its block or is a read-only view over someone else's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace IPC {

class Pickle {
 public:
  // An owner with a header of headerSize bytes (rounded up to 4, at least 4).
  explicit Pickle(int headerSize);
  // A read-only view; the header size is derived from the block's own
  // payload_length. A block that is not a pickle gives a view without header.
  Pickle(const void* data, size_t length);
  // A copy of an invalid pickle is invalid; assigning from a view over this
  // pickle's own block is safe.
  Pickle(const Pickle& other);
  Pickle& operator=(const Pickle& other);
  virtual ~Pickle();

  // False only when the block could not be allocated (at construction, copy
  // or assignment); such a pickle is empty and has no header.
  bool valid() const { return m_header != nullptr || m_capacity == kViewCapacity; }
  bool is_view() const { return m_capacity == kViewCapacity; }
  int header_size() const { return m_headerSize; }
  int capacity() const { return m_capacity; }
  // 0 for a pickle without header.
  uint32_t payload_length() const;
  // Header plus payload: the bytes a transport sends.
  size_t size() const;
  const uint8_t* data() const { return m_header; }
  const uint8_t* payload() const { return m_header ? m_header + m_headerSize : nullptr; }

  // Each append returns false and leaves the pickle unchanged when the block
  // cannot grow (or the pickle is a view).
  [[nodiscard]] bool AppendBytes(const void* data, int length);
  [[nodiscard]] bool AppendBlob(const void* data, int length);
  [[nodiscard]] bool AppendInt32(int32_t value);
  [[nodiscard]] bool AppendString(const std::string& value);
  [[nodiscard]] bool AppendWideString(const std::u16string& value);

  static constexpr int kViewCapacity = -1;
  static constexpr int kGrowthUnit = 64;

 protected:
  uint8_t* mutable_header() { return is_view() ? nullptr : m_header; }

 private:
  void CopyFrom(const Pickle& other);
  [[nodiscard]] bool Resize(size_t needed);
  void FreeBlock();

  uint8_t* m_header = nullptr;  // header followed by payload
  int32_t m_headerSize = 0;     // multiple of 4; 0 for a view over a non-pickle
  int32_t m_capacity = 0;       // bytes allocated, or kViewCapacity
};

// Test-only: the next `count` block allocations of new pickles, copies and
// assignments fail (appends are not affected).
void FailPickleAllocationsForTest(int count);

// Cursor over one pickle's payload. Reads return false, leaving the output as
// it was, when the item is not there in full; the reader then stays failed.
class PayloadReader {
 public:
  explicit PayloadReader(const Pickle& pickle);

  [[nodiscard]] bool NextInt32(int32_t* out);
  [[nodiscard]] bool NextString(std::string* out);
  [[nodiscard]] bool NextWideString(std::u16string* out);
  [[nodiscard]] bool NextBlob(std::string* out) { return NextString(out); }
  size_t remaining() const { return static_cast<size_t>(m_end - m_pos); }

 private:
  [[nodiscard]] bool TakeCount(int32_t* count);
  void Advance(size_t bytes);

  const uint8_t* m_pos = nullptr;
  const uint8_t* m_end = nullptr;
  bool m_failed = false;
};

}  // namespace IPC
