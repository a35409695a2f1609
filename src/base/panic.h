// Panic: an unrecoverable fault of the environment or a broken invariant.
// Long-lived tasks catch it at their supervisor, count it by name and go on;
// the panic hook prints only where it happened and the payload's kind and
// length, never its text. Control flow never relies on it.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvane {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace quorvane
