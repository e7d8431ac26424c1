// MD5 (RFC 1321) with the finalisation of the machine id: the digest is taken
// from a context that may be finalised more than once, each finalisation
// padding through the ordinary update step and then processing one block of
// the 56 buffered bytes followed by the saved bit counter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace PopMgr {

class CMd5 {
 public:
  CMd5();
  void Update(const void* data, size_t size);
  // Finalises the context in place and writes the four state words
  // little-endian. The context stays usable: a second call finalises again.
  void Final(uint8_t digest[16]);

 private:
  void Transform(const uint8_t block[64]);

  uint64_t m_bits = 0;  // bit counter
  uint32_t m_state[4];
  uint8_t m_buffer[64] = {};
};

}  // namespace PopMgr
