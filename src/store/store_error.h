// StoreError: what every object-store operation reports.
//
//   auto e = StoreError::not_found("job/x.bin");
//   e.message();  // "not found: job/x.bin"
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace quorvane::store {

struct StoreError {
  enum class Kind : uint8_t {
    kNotFound = 0,
    kIo = 1,
    kUriEscapesRoot = 2,
    kReservedName = 3,
    kBackend = 4
  };

  Kind kind = Kind::kNotFound;
  // kNotFound: the caller's key; kUriEscapesRoot / kReservedName: the refused
  // text; kBackend: the message; kIo: the I/O error's own text.
  std::string text;
  // kIo only: the operating system's error (its kind).
  std::error_code io;
  // kBackend only: the operation name ("get", "put", "configure", ...).
  const char* op = "";

  static StoreError not_found(std::string key);
  // The I/O error's text is `code.message()` unless `text` is given.
  static StoreError io_error(std::error_code code, std::string text = {});
  static StoreError uri_escapes_root(std::string key);
  static StoreError reserved_name(std::string name);
  static StoreError backend(const char* op, std::string msg);

  // "not found: K", "i/o: T", "uri K escapes the store root",
  // "name \"N\" is reserved by the system; choose another",
  // "store backend OP failed: MSG".
  std::string message() const;
  // The variant and its payload: NotFound("k"), Io(..),
  // Backend { op: "get", msg: "timeout" }.
  std::string debug() const;

  bool operator==(const StoreError& o) const {
    return kind == o.kind && text == o.text && io == o.io && std::string_view(op) == o.op;
  }
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace quorvane::store
