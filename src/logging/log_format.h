// A small printf-style formatter over char16_t and char whose argument types
// are checked against the format literal at compile time (see
// POPMGR_CHECK_FORMAT and SmartLogW/SmartLogA in smart_log.h).
//
// Conversions: %d %i %u %x %X %c %s %p %%, flags - 0 + space #, a width and
// a precision given as digits (no *), length modifiers h hh l ll I64.
// Integer sizes follow 32-bit Windows: no modifier and l mean 32 bits (long
// and unsigned long are accepted for l whatever their size here), ll and I64
// mean 64 bits. %s takes a string of the format's own character type
// (pointer, std::basic_string or std::basic_string_view); a null pointer is
// written as "(null)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace PopMgr::logfmt {

enum class ArgKind : uint8_t {
  kInt,      // integral of at most 32 bits, or an enumeration
  kLong,     // long / unsigned long (32 or 64 bits)
  kInt64,    // any other 64-bit integral
  kStr8,     // narrow string
  kStr16,    // UTF-16 string
  kPointer,  // any other pointer
  kOther,    // anything else: never accepted
};

// One type-erased argument.
struct Arg {
  ArgKind kind = ArgKind::kOther;
  bool isSigned = false;
  uint64_t bits = 0;  // integers: the value (sign-extended); pointers: the address
  const char* s8 = nullptr;
  const char16_t* s16 = nullptr;
  size_t len = 0;  // length of s8/s16 when not null-terminated-only
  bool hasLen = false;
};

template <class T>
constexpr ArgKind KindOf() {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  using D = std::decay_t<U>;
  if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*> ||
                std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return ArgKind::kStr8;
  } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*> ||
                       std::is_same_v<U, std::u16string> ||
                       std::is_same_v<U, std::u16string_view>) {
    return ArgKind::kStr16;
  } else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, unsigned long>) {
    return ArgKind::kLong;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return sizeof(U) <= 4 ? ArgKind::kInt : ArgKind::kInt64;
  } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<U>) {
    return ArgKind::kPointer;
  } else {
    return ArgKind::kOther;
  }
}

template <class T>
Arg MakeArg(const T& value) {
  Arg a;
  a.kind = KindOf<T>();
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  using D = std::decay_t<U>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    a.s8 = value.data();
    a.len = value.size();
    a.hasLen = true;
  } else if constexpr (std::is_same_v<U, std::u16string> ||
                       std::is_same_v<U, std::u16string_view>) {
    a.s16 = value.data();
    a.len = value.size();
    a.hasLen = true;
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a.s8 = value;
  } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
    a.s16 = value;
  } else if constexpr (std::is_enum_v<U>) {
    using B = std::underlying_type_t<U>;
    a.isSigned = std::is_signed_v<B>;
    a.bits = static_cast<uint64_t>(
        static_cast<std::conditional_t<std::is_signed_v<B>, int64_t, uint64_t>>(
            static_cast<B>(value)));
  } else if constexpr (std::is_integral_v<U>) {
    a.isSigned = std::is_signed_v<U>;
    a.bits = static_cast<uint64_t>(
        static_cast<std::conditional_t<std::is_signed_v<U>, int64_t, uint64_t>>(value));
  } else if constexpr (std::is_pointer_v<D>) {
    a.bits = reinterpret_cast<uintptr_t>(static_cast<const volatile void*>(value));
  }
  return a;
}

// Result of checking a format against argument kinds.
enum class FormatError : uint8_t {
  kNone,
  kBadSpec,  // unknown conversion, '*' width, format ending inside a directive
  kTooFewArgs,
  kTooManyArgs,
  kTypeMismatch,
};

template <class Ch>
constexpr bool IsDigit(Ch c) {
  return c >= Ch('0') && c <= Ch('9');
}

// One parsed conversion directive (flags, width, length, conversion).
struct Directive {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  int width = -1;
  int precision = -1;
  int length = 0;  // 0 none, 1 h, 2 hh, 3 l, 4 ll / I64
  char conv = 0;   // d i u x X c s p %
};

// Parses the directive that starts just after a '%' at fmt[*pos]; advances *pos
// past it. False on a malformed or unsupported directive.
template <class Ch>
constexpr bool ParseSpec(const Ch* fmt, size_t* pos, Directive* directive) {
  size_t i = *pos;
  for (;; ++i) {
    Ch c = fmt[i];
    if (c == Ch('-'))
      directive->left = true;
    else if (c == Ch('0'))
      directive->zero = true;
    else if (c == Ch('+'))
      directive->plus = true;
    else if (c == Ch(' '))
      directive->space = true;
    else if (c == Ch('#'))
      directive->alt = true;
    else
      break;
  }
  if (fmt[i] == Ch('*')) return false;
  if (IsDigit(fmt[i])) {
    int w = 0;
    while (IsDigit(fmt[i])) {
      w = w * 10 + static_cast<int>(fmt[i] - Ch('0'));
      if (w > 4096) return false;
      ++i;
    }
    directive->width = w;
  }
  if (fmt[i] == Ch('.')) {
    ++i;
    if (fmt[i] == Ch('*')) return false;
    int p = 0;
    while (IsDigit(fmt[i])) {
      p = p * 10 + static_cast<int>(fmt[i] - Ch('0'));
      if (p > 4096) return false;
      ++i;
    }
    directive->precision = p;
  }
  if (fmt[i] == Ch('h')) {
    ++i;
    directive->length = 1;
    if (fmt[i] == Ch('h')) {
      ++i;
      directive->length = 2;
    }
  } else if (fmt[i] == Ch('l')) {
    ++i;
    directive->length = 3;
    if (fmt[i] == Ch('l')) {
      ++i;
      directive->length = 4;
    }
  } else if (fmt[i] == Ch('I') && fmt[i + 1] == Ch('6') && fmt[i + 2] == Ch('4')) {
    i += 3;
    directive->length = 4;
  }
  Ch c = fmt[i];
  switch (c) {
    case Ch('d'):
    case Ch('i'):
    case Ch('u'):
    case Ch('x'):
    case Ch('X'):
    case Ch('c'):
    case Ch('s'):
    case Ch('p'):
    case Ch('%'):
      directive->conv = static_cast<char>(c);
      break;
    default:
      return false;
  }
  if ((c == Ch('s') || c == Ch('p') || c == Ch('%')) && directive->length != 0) return false;
  if (c == Ch('c') && directive->length > 1 && directive->length != 3) return false;
  *pos = i + 1;
  return true;
}

// Whether an argument of `kind` fits `directive` of a format over Ch.
template <class Ch>
constexpr bool Accepts(const Directive& directive, ArgKind kind) {
  switch (directive.conv) {
    case 's':
      return kind == (sizeof(Ch) == 1 ? ArgKind::kStr8 : ArgKind::kStr16);
    case 'p':
      return kind == ArgKind::kPointer || kind == ArgKind::kStr8 || kind == ArgKind::kStr16;
    case 'c':
      return kind == ArgKind::kInt;
    default:  // integers
      if (directive.length == 4)
        return kind == ArgKind::kInt || kind == ArgKind::kLong || kind == ArgKind::kInt64;
      if (directive.length == 3) return kind == ArgKind::kInt || kind == ArgKind::kLong;
      return kind == ArgKind::kInt;
  }
}

template <class Ch>
constexpr FormatError CheckFormat(const Ch* fmt, const ArgKind* kinds, size_t count) {
  if (fmt == nullptr) return FormatError::kBadSpec;
  size_t used = 0;
  for (size_t i = 0; fmt[i] != Ch(0);) {
    if (fmt[i] != Ch('%')) {
      ++i;
      continue;
    }
    ++i;
    Directive directive;
    if (!ParseSpec(fmt, &i, &directive)) return FormatError::kBadSpec;
    if (directive.conv == '%') continue;
    if (used >= count) return FormatError::kTooFewArgs;
    if (!Accepts<Ch>(directive, kinds[used])) return FormatError::kTypeMismatch;
    ++used;
  }
  return used == count ? FormatError::kNone : FormatError::kTooManyArgs;
}

template <class Ch, class... A>
constexpr FormatError CheckFormatFor(const Ch* fmt) {
  constexpr ArgKind kinds[sizeof...(A) + 1] = {KindOf<A>()..., ArgKind::kOther};
  return CheckFormat(fmt, kinds, sizeof...(A));
}

// Formats into *out (replaced). Fails, leaving *out empty, when the format
// does not match the arguments or the text would exceed `maxChars`
// characters.
bool FormatChecked(std::u16string* out, size_t maxChars, const char16_t* fmt, const Arg* args,
                   size_t count);
bool FormatChecked(std::string* out, size_t maxChars, const char* fmt, const Arg* args,
                   size_t count);

// Formats with no length limit (beyond the string's own); same checks.
template <class Ch, class... A>
bool FormatTo(std::basic_string<Ch>* out, const Ch* fmt, const A&... args) {
  const Arg list[sizeof...(A) + 1] = {MakeArg(args)..., Arg()};
  return FormatChecked(out, static_cast<size_t>(-1), fmt, list, sizeof...(A));
}

// Holds a compile-time check of a format literal, used by the macros below:
// F is a captureless lambda returning the literal.
template <class F, class... A>
constexpr bool StaticCheck(F f) {
  return CheckFormatFor<std::remove_const_t<std::remove_pointer_t<decltype(f())>>, A...>(f()) ==
         FormatError::kNone;
}

}  // namespace PopMgr::logfmt

#define POPMGR_FMT_FIRST_(first, ...) first
#define POPMGR_FMT_FIRST(...) POPMGR_FMT_FIRST_(__VA_ARGS__, 0)

// Formats a literal with its arguments into a std::basic_string, checked at
// compile time: PopMgrFormat(&s, u"%s:%08x", name, value). Returns bool.
#define PopMgrFormat(out, ...) \
  ::PopMgr::logfmt::FormatToChecked([] { return POPMGR_FMT_FIRST(__VA_ARGS__); }, out, __VA_ARGS__)

namespace PopMgr::logfmt {
template <class F, class Ch, class... A>
bool FormatToChecked(F f, std::basic_string<Ch>* out, const Ch* fmt, const A&... args) {
  static_assert(CheckFormatFor<Ch, A...>(f()) == FormatError::kNone,
                "format string does not match its arguments");
  return FormatTo(out, fmt, args...);
}
}  // namespace PopMgr::logfmt
