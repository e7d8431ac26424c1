#include "logging/log_format.h"

namespace PopMgr::logfmt {
namespace {

// Borrows the output string and checks its total size before each append, so a text of exactly
// m_max characters still fits and the next one fails.
template <class Ch>
class Writer {
 public:
  Writer(std::basic_string<Ch>* out, size_t max) : m_out(out), m_max(max) {}
  bool Put(Ch c) {
    if (m_out->size() >= m_max) return false;
    m_out->push_back(c);
    return true;
  }
  bool Fill(Ch c, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (!Put(c)) return false;
    return true;
  }

 private:
  std::basic_string<Ch>* m_out;
  size_t m_max;
};

template <class Ch>
bool PutPadded(Writer<Ch>& w, const Directive& directive, const Ch* prefix, size_t prefixLen,
               const Ch* body, size_t bodyLen, bool zeroPadAllowed) {
  size_t total = prefixLen + bodyLen;
  size_t pad = directive.width > 0 && static_cast<size_t>(directive.width) > total
                   ? static_cast<size_t>(directive.width) - total
                   : 0;
  bool zero = directive.zero && !directive.left && zeroPadAllowed;
  if (!directive.left && !zero && !w.Fill(Ch(' '), pad)) return false;
  for (size_t i = 0; i < prefixLen; ++i)
    if (!w.Put(prefix[i])) return false;
  if (zero && !w.Fill(Ch('0'), pad)) return false;
  for (size_t i = 0; i < bodyLen; ++i)
    if (!w.Put(body[i])) return false;
  if (directive.left && !w.Fill(Ch(' '), pad)) return false;
  return true;
}

template <class Ch>
bool PutInteger(Writer<Ch>& w, const Directive& directive, const Arg& arg) {
  // Value as the conversion sees it: 32 bits unless the length says 64 or
  // the argument is wider (long on a 64-bit host).
  bool wide = directive.length == 4 || arg.kind == ArgKind::kInt64 || arg.kind == ArgKind::kLong;
  bool isSignedConv = directive.conv == 'd' || directive.conv == 'i';
  uint64_t magnitude;
  bool negative = false;
  if (isSignedConv) {
    int64_t v = wide ? static_cast<int64_t>(arg.bits)
                     : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(arg.bits)));
    if (directive.length == 1) v = static_cast<int16_t>(v);
    if (directive.length == 2) v = static_cast<int8_t>(v);
    negative = v < 0;
    magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  } else {
    magnitude = wide ? arg.bits : static_cast<uint32_t>(arg.bits);
    if (directive.length == 1) magnitude = static_cast<uint16_t>(magnitude);
    if (directive.length == 2) magnitude = static_cast<uint8_t>(magnitude);
  }
  unsigned base = (directive.conv == 'x' || directive.conv == 'X') ? 16 : 10;
  const char* digits = directive.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  Ch body[64];
  size_t n = 0;
  Ch tmp[32];
  size_t t = 0;
  uint64_t m = magnitude;
  do {
    tmp[t++] = static_cast<Ch>(digits[m % base]);
    m /= base;
  } while (m != 0);
  if (directive.precision == 0 && magnitude == 0) t = 0;
  size_t minDigits = directive.precision > 0 ? static_cast<size_t>(directive.precision) : 0;
  if (minDigits > 40) return false;
  for (size_t i = t; i < minDigits; ++i) body[n++] = Ch('0');
  while (t > 0) body[n++] = tmp[--t];
  Ch prefix[3];
  size_t p = 0;
  if (isSignedConv) {
    if (negative)
      prefix[p++] = Ch('-');
    else if (directive.plus)
      prefix[p++] = Ch('+');
    else if (directive.space)
      prefix[p++] = Ch(' ');
  } else if (directive.alt && base == 16 && magnitude != 0) {
    prefix[p++] = Ch('0');
    prefix[p++] = static_cast<Ch>(directive.conv);
  }
  return PutPadded(w, directive, prefix, p, body, n, directive.precision < 0);
}

template <class Ch>
bool PutString(Writer<Ch>& w, const Directive& directive, const Arg& arg) {
  const Ch* s;
  if constexpr (sizeof(Ch) == 1)
    s = reinterpret_cast<const Ch*>(arg.s8);
  else
    s = reinterpret_cast<const Ch*>(arg.s16);
  static const Ch kNull[] = {Ch('('), Ch('n'), Ch('u'), Ch('l'), Ch('l'), Ch(')'), Ch(0)};
  size_t len;
  if (s == nullptr) {
    s = kNull;
    len = 6;
  } else if (arg.hasLen) {
    len = 0;  // as printf sees the string: up to its first null
    while (len < arg.len && s[len] != Ch(0)) ++len;
  } else {
    len = 0;
    while (s[len] != Ch(0) &&
           (directive.precision < 0 || len < static_cast<size_t>(directive.precision)))
      ++len;
  }
  if (directive.precision >= 0 && len > static_cast<size_t>(directive.precision))
    len = static_cast<size_t>(directive.precision);
  return PutPadded(w, directive, s, 0, s, len, false);
}

template <class Ch>
bool Format(std::basic_string<Ch>* out, size_t maxChars, const Ch* fmt, const Arg* args,
            size_t count) {
  out->clear();
  if (fmt == nullptr) return false;
  Writer<Ch> w(out, maxChars);
  size_t used = 0;
  for (size_t i = 0; fmt[i] != Ch(0);) {
    if (fmt[i] != Ch('%')) {
      if (!w.Put(fmt[i++])) return false;
      continue;
    }
    ++i;
    Directive directive;
    if (!ParseSpec(fmt, &i, &directive)) return false;
    if (directive.conv == '%') {
      if (!w.Put(Ch('%'))) return false;
      continue;
    }
    if (used >= count || !Accepts<Ch>(directive, args[used].kind)) return false;
    const Arg& arg = args[used++];
    bool ok = true;
    switch (directive.conv) {
      case 's':
        ok = PutString(w, directive, arg);
        break;
      case 'c': {
        Ch c = static_cast<Ch>(arg.bits);
        ok = PutPadded(w, directive, &c, 0, &c, 1, false);
        break;
      }
      case 'p': {
        uint64_t v = arg.bits;
        if (arg.kind == ArgKind::kStr8) v = reinterpret_cast<uintptr_t>(arg.s8);
        if (arg.kind == ArgKind::kStr16) v = reinterpret_cast<uintptr_t>(arg.s16);
        Ch body[16];
        size_t n = sizeof(void*) * 2;
        for (size_t k = 0; k < n; ++k)
          body[n - 1 - k] = static_cast<Ch>("0123456789ABCDEF"[(v >> (4 * k)) & 0xF]);
        ok = PutPadded(w, directive, body, 0, body, n, false);
        break;
      }
      default:
        ok = PutInteger(w, directive, arg);
        break;
    }
    if (!ok) return false;
  }
  return used == count;
}

}  // namespace

bool FormatChecked(std::u16string* out, size_t maxChars, const char16_t* fmt, const Arg* args,
                   size_t count) {
  if (Format(out, maxChars, fmt, args, count)) return true;
  out->clear();
  return false;
}

bool FormatChecked(std::string* out, size_t maxChars, const char* fmt, const Arg* args,
                   size_t count) {
  if (Format(out, maxChars, fmt, args, count)) return true;
  out->clear();
  return false;
}

}  // namespace PopMgr::logfmt
