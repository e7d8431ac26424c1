// SHA-1 (FIPS 180-4) over a byte stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace PopMgr {

class Sha1 {
 public:
  using Digest = std::array<uint8_t, 20>;

  Sha1();
  void Update(const void* data, size_t size);
  // Pads and returns the digest; the object must not be updated afterwards.
  Digest Final();

 private:
  void ProcessBlock(const uint8_t* block);

  uint32_t m_state[5];
  uint64_t m_length = 0;  // bytes fed so far
  uint8_t m_block[64];
  size_t m_used = 0;  // bytes waiting in m_block
};

Sha1::Digest Sha1Digest(const void* data, size_t size);
// The digest as 40 lower-case hexadecimal digits.
std::string Sha1Hex(std::string_view text);

}  // namespace PopMgr
