/*
 * Converts between UTF-16 and a Windows code page with iconv, replacing what cannot be converted.
 * Both directions resolve the page number to an iconv name, open a Converter for the call and feed
 * it text in pieces small enough to isolate a bad character. The ANSI page and one page to be
 * treated as not installed are shared state, set by the sim functions. A page that cannot be used
 * yields an empty string, just as empty text does.
 */
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "platform/codepage.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_codepage.h"
#include "text/bytes.h"
#include "text/text.h"

namespace PopMgr::plat {
namespace {

struct State {
  uint32_t ansi = kCodePageGbk;
  uint32_t missing = 0;  // a code page that is not installed; 0 for none
};

using Sim = sim::Facility<State>;

const char* IconvName(uint32_t codePage) {
  const State s = Sim::With([](State& state) { return state; });
  // The aliases are resolved first, so marking the current ANSI page as missing makes them fail as
  // well.
  if (codePage == kCodePageAnsi || codePage == kCodePageThreadAnsi) codePage = s.ansi;
  if (codePage == s.missing) return nullptr;
  switch (codePage) {
    case 936:
      return "CP936";
    case 1252:
      return "CP1252";
    case 1251:
      return "CP1251";
    case 932:
      return "CP932";
    case 950:
      return "CP950";
    case 437:
      return "CP437";
    case 20127:
      return "ASCII";
    case 65001:
      return "UTF-8";
    default:
      return nullptr;
  }
}

// An iconv descriptor closed when the object goes.
class Converter {
 public:
  // iconv_open takes the target before the source and returns -1 cast to iconv_t on failure, which
  // ok() tests for.
  Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(m_cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  // Converts all of [in, in+size); false on an invalid or incomplete input.
  bool Run(const char* in, size_t size, std::string* out) {
    // Returns the descriptor to its initial state, since an earlier Run may have failed halfway
    // and left some behind.
    iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    size_t left = size;
    char buf[256];
    while (left > 0) {
      char* dst = buf;
      size_t room = sizeof(buf);
      size_t rc = iconv(m_cd, &src, &left, &dst, &room);
      out->append(buf, static_cast<size_t>(dst - buf));
      // E2BIG only means that buf is full: its bytes are already appended, and the loop goes on
      // with the rest. On other errors `out` may hold a converted beginning, which the callers
      // discard.
      if (rc == static_cast<size_t>(-1) && errno != E2BIG) return false;
    }
    char* dst = buf;
    size_t room = sizeof(buf);
    // A null input makes iconv write any closing shift sequence that a stateful encoding needs.
    iconv(m_cd, nullptr, nullptr, &dst, &room);
    out->append(buf, static_cast<size_t>(dst - buf));
    return true;
  }

 private:
  iconv_t m_cd;
};

}  // namespace

uint32_t AnsiCodePage() {
  return Sim::With([](State& s) { return s.ansi; });
}

std::string WideToMultiByte(uint32_t codePage, std::u16string_view text) {
  const char* name = IconvName(codePage);
  if (!name) return std::string();
  Converter conv(name, "UTF-16LE");
  if (!conv.ok()) return std::string();
  std::string out;
  // One character (or surrogate pair) at a time, so that an unmappable one
  // becomes '?' as WideCharToMultiByte's default character.
  for (size_t i = 0; i < text.size();) {
    const size_t n = PopMgr::Utf16CharUnits(text, i);
    char units[4];
    for (size_t k = 0; k < n; ++k) {
      // Low byte first, to match "UTF-16LE" whatever the host's byte order: U+4E2D goes in as 2D
      // 4E.
      units[2 * k] = static_cast<char>(text[i + k] & 0xFF);
      units[2 * k + 1] = static_cast<char>(text[i + k] >> 8);
    }
    // Fresh for each character, so that partial output of a failed conversion never reaches the
    // result.
    std::string piece;
    if (conv.Run(units, 2 * n, &piece))
      out += piece;
    else
      out += '?';
    i += n;
  }
  return out;
}

std::u16string MultiByteToWide(uint32_t codePage, std::string_view text) {
  const char* name = IconvName(codePage);
  if (!name) return std::u16string();
  Converter conv("UTF-16LE", name);
  if (!conv.ok()) return std::u16string();
  std::u16string out;
  std::string bytes;
  size_t i = 0;
  while (i < text.size()) {
    // Convert the longest valid run; an invalid byte becomes U+FFFD.
    size_t j = i;
    bytes.clear();
    // Try the whole rest first, falling back byte by byte on failure.
    if (conv.Run(text.data() + i, text.size() - i, &bytes)) {
      j = text.size();
    } else {
      bytes.clear();
      // Tries prefixes of one to four bytes and takes the shortest that converts; the outer loop
      // then tries the whole rest again. In UTF-8, the bytes 41 FF 42 give "A", then U+FFFD for
      // FF, as neither FF nor FF 42 converts, then "B".
      size_t k = 1;
      for (; k <= 4 && i + k <= text.size(); ++k) {
        bytes.clear();
        if (conv.Run(text.data() + i, k, &bytes)) break;
      }
      // The loop ran out without a break, so no prefix was valid. Skipping a single byte lets the
      // next one start a character of its own.
      if (k > 4 || i + k > text.size()) {
        out += u'\xFFFD';
        ++i;
        continue;
      }
      j = i + k;
    }
    for (size_t b = 0; b + 1 < bytes.size(); b += 2)
      out += static_cast<char16_t>(PopMgr::LoadLe16(reinterpret_cast<const uint8_t*>(&bytes[b])));
    i = j;
  }
  return out;
}

namespace sim {
void SetAnsiCodePage(uint32_t codePage) {
  Sim::With([&](State& s) { s.ansi = codePage; });
}
void SetMissingCodePage(uint32_t codePage) {
  Sim::With([&](State& s) { s.missing = codePage; });
}
void ResetCodePage() { Sim::Reset(); }
}  // namespace sim

}  // namespace PopMgr::plat
