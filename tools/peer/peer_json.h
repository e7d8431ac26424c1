// The peer's JSON lines: quoted texts, frame objects and ISO 8601 times.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "peer_wire.h"

namespace PopMgr::peer {

// A JSON string of UTF-8 text: quotes, backslashes and control characters
// escaped; each byte that is not part of a valid UTF-8 character becomes
// U+FFFD, so the line is always valid UTF-8.
std::string Quote(std::string_view utf8);
// The same for UTF-16 text; a lone surrogate becomes U+FFFD.
std::string QuoteWide(std::u16string_view text);

// How the 8-bit texts of a message become UTF-16 (the stub writes them in
// its ANSI code page).
using TextDecoder = std::function<std::u16string(std::string_view)>;

// One frame as a JSON object: {"dir","route","type","stub"} followed by
// "message":null and "bytes" for a type that carries no message; by "kind",
// "message":null, "error":"malformed" and "bytes" for a message that could
// not be read; else by "kind", "message" (every schema field) and "unknown".
// A frame without its stub name or message item ends with "error" naming it.
std::string FrameJson(std::string_view direction, const DecodedFrame& frame,
                      const TextDecoder& decodeText);

// A wall-clock time and its offset from UTC.
struct WallTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, milliseconds = 0;
  int utcOffsetMinutes = 0;  // local time minus UTC
};
// "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM" (ISO 8601; "+00:00" for UTC).
std::string IsoTime(const WallTime& time);

}  // namespace PopMgr::peer
