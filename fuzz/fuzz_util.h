// Helpers shared by the fuzz targets and by the regression tests that replay
// their findings. A target's entry function is an ordinary function; the
// libFuzzer entry point is defined only when POPMGR_FUZZ_REGRESSION is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A broken invariant is a finding: report it and abort, so that libFuzzer
// keeps the input and the regression test dies on it.
#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// Defines the libFuzzer entry point of a target around its entry function.
#ifdef POPMGR_FUZZ_REGRESSION
#define POPMGR_FUZZ_ENTRY(fn)
#else
#define POPMGR_FUZZ_ENTRY(fn)                                               \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    fn(data, size);                                                         \
    return 0;                                                               \
  }
#endif

namespace popmgr_fuzz {

// Consumes an input from the front: small numbers and length-prefixed pieces,
// then whatever is left. Reading past the end yields zeros and empty pieces.
class InputSplitter {
 public:
  InputSplitter(const uint8_t* data, size_t size) : m_pos(data), m_end(data + size) {}

  uint8_t Byte() { return m_pos < m_end ? *m_pos++ : 0; }
  uint16_t U16() {
    const uint16_t lo = Byte();  // two statements: the reads must stay in order
    return static_cast<uint16_t>(lo | (Byte() << 8));
  }
  uint32_t U32() {
    uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
  }
  // A piece of at most `limit` bytes, its length given by one byte.
  std::vector<uint8_t> Piece(size_t limit = 255) {
    size_t n = Byte();
    if (n > limit) n = limit;
    return Take(n);
  }
  // A piece of at most `limit` bytes, its length given by two bytes.
  std::vector<uint8_t> PieceU16(size_t limit) {
    size_t n = U16();
    if (n > limit) n = limit;
    return Take(n);
  }
  std::vector<uint8_t> Take(size_t n) {
    if (n > remaining()) n = remaining();
    std::vector<uint8_t> out(m_pos, m_pos + n);
    m_pos += n;
    return out;
  }
  std::vector<uint8_t> Rest() { return Take(remaining()); }
  size_t remaining() const { return static_cast<size_t>(m_end - m_pos); }

 private:
  const uint8_t* m_pos;
  const uint8_t* m_end;
};

inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace popmgr_fuzz
