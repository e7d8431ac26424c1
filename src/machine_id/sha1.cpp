/*
 * Computes SHA-1 incrementally. Update collects input in a 64-byte block and hands each full block
 * to ProcessBlock, which folds it into the five state words. Final feeds the padding and the
 * length through the same path, then writes out the state, so it changes the object and can be
 * called only once.
 */
#include "machine_id/sha1.h"

#include <cstring>

#include "text/text.h"

namespace PopMgr {
namespace {

// n must be 1 to 31, because 0 would shift by 32, which is undefined.
uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Sha1::Sha1() : m_state{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void Sha1::ProcessBlock(const uint8_t* block) {
  uint32_t w[80];
  // Words are read big-endian whatever the host's byte order.
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3], e = m_state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  // Adding to the old state, modulo 2^32, chains this block to those before it.
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
  m_state[4] += e;
}

void Sha1::Update(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  m_length += size;
  while (size > 0) {
    size_t n = sizeof(m_block) - m_used;
    if (n > size) n = size;
    std::memcpy(m_block + m_used, bytes, n);
    m_used += n;
    bytes += n;
    size -= n;
    // Flushing at once keeps m_used below 64 between calls, which the padding arithmetic in Final
    // relies on.
    if (m_used == sizeof(m_block)) {
      ProcessBlock(m_block);
      m_used = 0;
    }
  }
}

Sha1::Digest Sha1::Final() {
  // Taken before padding, since Update also counts the padding bytes in m_length.
  uint64_t bits = m_length * 8;
  static const uint8_t kPad[64] = {0x80};
  // Pads to 8 bytes short of a block boundary: 3 waiting bytes take 53, while 60 take 60 and spill
  // into a second block.
  size_t pad = m_used < 56 ? 56 - m_used : 120 - m_used;
  Update(kPad, pad);
  uint8_t tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update(tail, sizeof(tail));
  Digest digest;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<uint8_t>(m_state[i] >> (24 - 8 * j));
  return digest;
}

Sha1::Digest Sha1Digest(const void* data, size_t size) {
  Sha1 sha;
  sha.Update(data, size);
  return sha.Final();
}

std::string Sha1Hex(std::string_view text) {
  Sha1::Digest digest = Sha1Digest(text.data(), text.size());
  std::string hex;
  hex.reserve(40);
  for (uint8_t b : digest) AppendHex(&hex, b, 2);
  return hex;
}

}  // namespace PopMgr
