// Sole owner of one resource value (a handle, a registration). The traits
// type names the value type, the value that means "none" and how to close a
// value:
//
//   struct Traits {
//     using value_type = ...;                 // compared with == and !=
//     static value_type invalid() noexcept;   // "none"; never closed
//     static void close(value_type) noexcept; // called once per owned value
//   };
//
// Move-only; the moved-from owner holds "none".
#pragma once

#include <cstdint>
#include <utility>

namespace PopMgr::plat {

template <class Traits>
class UniqueResource {
 public:
  using value_type = typename Traits::value_type;

  UniqueResource() noexcept : m_value(Traits::invalid()) {}
  explicit UniqueResource(value_type value) noexcept : m_value(value) {}
  UniqueResource(UniqueResource&& other) noexcept : m_value(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  [[nodiscard]] bool valid() const noexcept { return m_value != Traits::invalid(); }
  explicit operator bool() const noexcept { return valid(); }
  [[nodiscard]] value_type get() const noexcept { return m_value; }

  // Gives the value up without closing it; the caller owns it now.
  [[nodiscard]] value_type release() noexcept {
    value_type value = m_value;
    m_value = Traits::invalid();
    return value;
  }

  // Closes the owned value (if any) and owns `value` instead. Resetting to
  // the value already owned keeps it open.
  void reset(value_type value = Traits::invalid()) noexcept {
    value_type old = m_value;
    m_value = value;
    if (old != Traits::invalid() && old != value) Traits::close(old);
  }

  // For an API that writes the new value through a pointer: closes the
  // owned value first.
  [[nodiscard]] value_type* put() noexcept {
    reset();
    return &m_value;
  }

 private:
  value_type m_value;
};

// Base of the traits of a handle kept as an integer in a portable header,
// where 0 is "none"; each platform half defines `close`.
struct OpaqueHandleTraits {
  using value_type = uintptr_t;
  static constexpr uintptr_t invalid() noexcept { return 0; }
};

}  // namespace PopMgr::plat
