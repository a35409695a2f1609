#include "store/store_error.h"

#include <fmt/format.h>

#include "base/debug_quote.h"

namespace quorvane::store {

StoreError StoreError::not_found(std::string key) {
  return StoreError{.kind = Kind::kNotFound, .text = std::move(key)};
}

StoreError StoreError::io_error(std::error_code code, std::string text) {
  if (text.empty()) text = code.message();
  return StoreError{.kind = Kind::kIo, .text = std::move(text), .io = code};
}

StoreError StoreError::uri_escapes_root(std::string key) {
  return StoreError{.kind = Kind::kUriEscapesRoot, .text = std::move(key)};
}

StoreError StoreError::reserved_name(std::string name) {
  return StoreError{.kind = Kind::kReservedName, .text = std::move(name)};
}

StoreError StoreError::backend(const char* op, std::string msg) {
  return StoreError{.kind = Kind::kBackend, .text = std::move(msg), .op = op};
}

std::string StoreError::message() const {
  switch (kind) {
    case Kind::kNotFound:
      return "not found: " + text;
    case Kind::kIo:
      return "i/o: " + text;
    case Kind::kUriEscapesRoot:
      return "uri " + text + " escapes the store root";
    case Kind::kReservedName:
      return "name " + debug_quoted(text) + " is reserved by the system; choose another";
    case Kind::kBackend:
      return fmt::format("store backend {} failed: {}", op, text);
  }
  return text;
}

std::string StoreError::debug() const {
  switch (kind) {
    case Kind::kNotFound:
      return "NotFound(" + debug_quoted(text) + ")";
    case Kind::kIo:
      return fmt::format("Io({} (os error {}))", debug_quoted(text), io.value());
    case Kind::kUriEscapesRoot:
      return "UriEscapesRoot(" + debug_quoted(text) + ")";
    case Kind::kReservedName:
      return "ReservedName(" + debug_quoted(text) + ")";
    case Kind::kBackend:
      return fmt::format("Backend {{ op: {}, msg: {} }}", debug_quoted(op), debug_quoted(text));
  }
  return text;
}

}  // namespace quorvane::store
