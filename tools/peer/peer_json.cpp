/*
 * Builds the JSON text for the peer's output lines: whole objects for frames, quoted strings and
 * ISO 8601 times. FrameJson sends the text it takes from a frame through Quote, by way of
 * QuoteWide when it is UTF-16. Quote asks Utf8CharLength about each position, so its result is
 * valid UTF-8 whatever bytes come in.
 */
#include "peer_json.h"

#include <cstdio>

#include "text/text.h"

namespace PopMgr::peer {

namespace {

// The length of the valid UTF-8 character at in[i], or 0 when the byte there
// starts none (a stray continuation byte, an overlong form, a surrogate, a
// value above U+10FFFF or a character cut short).
size_t Utf8CharLength(std::string_view in, size_t i) {
  const unsigned char c = static_cast<unsigned char>(in[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t value;
  // C0 and C1 could only begin overlong forms, and F5 to FF only values above U+10FFFF, so they
  // end in the 0 branch with the continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    value = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    value = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    value = c & 0x07u;
  } else {
    return 0;
  }
  // Must come before the loop, which reads in[i + 1] to in[i + n - 1].
  if (in.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char t = static_cast<unsigned char>(in[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    value = (value << 6) | (t & 0x3Fu);
  }
  // Least value that needs n bytes, indexed by n. E0 80 AF decodes to 0x2F, below 0x800, and is
  // refused as overlong.
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string Quote(std::string_view utf8) {
  std::string out = "\"";
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    const size_t n = Utf8CharLength(utf8, i);
    // Skips one byte only, so a valid character right after a bad byte survives; a trailing E2 82
    // becomes two U+FFFD.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(utf8, i, n);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          AppendHex(&out, c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string QuoteWide(std::u16string_view text) { return Quote(Utf16ToUtf8(text)); }

std::string FrameJson(std::string_view direction, const DecodedFrame& frame,
                      const TextDecoder& decodeText) {
  std::string line = "{\"dir\":" + Quote(direction) + ",\"route\":" + std::to_string(frame.route) +
                     ",\"type\":" + std::to_string(frame.type) +
                     ",\"stub\":" + QuoteWide(frame.stub);
  const DecodedMessage* message = frame.message ? &*frame.message : nullptr;
  // A frame without all its items shows what it had and what it lacked.
  const std::string missing = frame.error.empty() || (message && !message->error.empty())
                                  ? ""
                                  : ",\"error\":" + Quote(frame.error);
  if (!message)
    return line + ",\"message\":null,\"bytes\":" + Quote(HexBytes(frame.bytes)) + missing + "}";
  line += ",\"kind\":" + Quote(message->kind);
  // This branch writes its own error key; missing is empty here, so the key can't appear twice.
  if (!message->error.empty())
    return line +
           ",\"message\":null,\"error\":\"malformed\",\"bytes\":" + Quote(HexBytes(frame.bytes)) +
           "}";
  line += ",\"message\":{";
  for (size_t i = 0; i < message->fields.size(); ++i) {
    const Field& f = message->fields[i];
    line += (i ? "," : "") + Quote(f.name) + ":" +
            (f.text ? QuoteWide(decodeText(f.bytes)) : std::to_string(f.number));
  }
  line += "},\"unknown\":[";
  // Indexed by wireType, which must be 0 to 5; 3 and 4 are the start and end of a group.
  static const char* const kWire[] = {"varint", "fixed64", "bytes", "group", "group", "fixed32"};
  for (size_t i = 0; i < message->unknown.size(); ++i) {
    const WireField& f = message->unknown[i];
    line += std::string(i ? "," : "") + "{\"field\":" + std::to_string(f.number) + ",\"wire\":\"" +
            kWire[f.wireType] + "\",\"value\":" +
            (f.wireType == 2 ? Quote(HexBytes(f.bytes)) : std::to_string(f.value)) + "}";
  }
  return line + "]" + missing + "}";
}

std::string IsoTime(const WallTime& t) {
  // The sign is printed separately, so -90 gives -01:30; dividing the negative offset would put a
  // minus in both parts.
  const int offset = t.utcOffsetMinutes < 0 ? -t.utcOffsetMinutes : t.utcOffsetMinutes;
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.milliseconds,
                t.utcOffsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

}  // namespace PopMgr::peer
