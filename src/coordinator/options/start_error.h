// The general error of the coordinator's start-up: a message with its chain
// of causes, optionally rooted in a typed refusal that callers test for
// (`StateBaseLocked`, `ServingChunkMemoryTooSmall`, ...), never by text.
//
//   StartError e = StartError(StateBaseLocked{"/s", "/s/coordinator.lock"});
//   e = with_remedy(std::move(e), "give this one its own --state-base");
//   if (e.find<StateBaseLocked>()) ...
//   std::string shown = e.message();  // the outermost message
#pragma once

#include <any>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::coordinator {

class StartError {
 public:
  explicit StartError(std::string message) { chain_.push_back(std::move(message)); }

  // An error whose root is a typed refusal; `T` has `std::string display() const`.
  template <class T>
  requires requires(const T& t) { t.display(); }
  explicit StartError(T value) : typed_(value) { chain_.push_back(value.display()); }

  // Wraps the error in a new outermost message; the typed root stays findable.
  StartError context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  const std::string& message() const { return chain_.front(); }
  // Messages, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  template <class T>
  const T* find() const {
    return std::any_cast<T>(&typed_);
  }

 private:
  std::vector<std::string> chain_;
  std::any typed_;
};

}  // namespace quorvane::coordinator
