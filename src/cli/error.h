// The general error value of a verb: a message with its chain of causes,
// optionally rooted in a typed value that callers test for (the node's
// refusals that choose exit statuses), never by matching text.
//
//   Error e = Error(VersionRefused{90, 89, {}}).context("node session");
//   if (const auto* v = e.find<VersionRefused>()) ...      // found through context
//   fmt::print(stderr, "Error: {}\n", e.report());
#pragma once

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::cli {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An error whose root is a typed value; `T` must have `std::string display() const`.
  template <class T>
  requires requires(const T& t) { t.display(); }
  explicit Error(T value) : typed_(value) { chain_.push_back(value.display()); }

  // Wraps the error in a new outermost message; the typed root stays findable.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
  }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Messages, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  // The typed root, when it is a T.
  template <class T>
  const T* find() const {
    return std::any_cast<T>(&typed_);
  }

  // The message with its causes, as printed after "Error: ":
  //   outer
  //
  //   Caused by:
  //       0: middle
  //       1: root
  // (a single cause is printed without its number).
  std::string report() const;

 private:
  std::vector<std::string> chain_;
  std::any typed_;
};

using Result = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace quorvane::cli
