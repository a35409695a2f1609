// Guards of the model components: caller limits that are checked before any
// buffer access. A violated limit is a broken contract of the calling code,
// never of outside input (outside input is checked where it enters and
// refused with a BackendError), so it stops the call with a Panic instead of
// reading or writing out of bounds.
#pragma once

#include <cstddef>
#include <string>

#include "base/panic.h"

namespace quorvane::backend::components {

inline constexpr const char* kUnreachable = "internal error: entered unreachable code: ";

// Stops with "internal error: entered unreachable code: <what>".
[[noreturn]] inline void unreachable(const std::string& what) {
  throw Panic(std::string(kUnreachable) + what);
}

// Stops with "out of range: <what>" unless `ok`.
inline void require_range(bool ok, const char* what) {
  if (!ok) throw Panic(std::string("out of range: ") + what);
}

// a * b, stopping on overflow (an unrepresentable buffer size).
inline size_t mul_size(size_t a, size_t b) {
  size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw Panic("allocation size overflow");
  return r;
}
inline size_t mul_size(size_t a, size_t b, size_t c) { return mul_size(mul_size(a, b), c); }

}  // namespace quorvane::backend::components
