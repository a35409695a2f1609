// Chain account names and chain token amounts.
//
// Every account name that comes from outside (options, files, signed
// messages, contract replies, stored tables) becomes a `VyreAccountId`
// before use, so code holding one never checks it again.
//
//   auto id = VyreAccountId::create("alice.vyre");   // ok
//   auto bad = VyreAccountId::create("Alice");
//   bad.error().message();
//   // "invalid VYRE account id `Alice`: segment must start and end alphanumeric"
//
// Forms: text and Display the bare name; JSON a string (an invalid name fails
// the read with the error's message); binary a string (u32 length, bytes);
// Debug `VyreAccountId("alice.vyre")`.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "wire/codec.h"

namespace quorvane::protocol {

// Why a text is not an account name, in the order the rules are checked.
namespace account_reason {
inline constexpr std::string_view kLength = "length must be 2..=64";
inline constexpr std::string_view kEmptySegment = "empty segment (leading/trailing/double dot)";
inline constexpr std::string_view kSegmentEnds = "segment must start and end alphanumeric";
inline constexpr std::string_view kSegmentBytes = "only [a-z0-9_-] and `.` allowed";
}  // namespace account_reason

// A refused account name. `text` is the input, except that an input longer
// than 64 bytes is never echoed: it is kept as "<N-byte value withheld>".
struct InvalidAccountId {
  std::string text;
  std::string_view reason;  // one of account_reason::*

  // "invalid VYRE account id `{text}`: {reason}"
  std::string message() const;
  bool operator==(const InvalidAccountId&) const = default;
};

// A well-formed Vyre chain account name: 2 to 64 bytes; either 64
// lower-case hex digits (an implicit account) or dot-separated segments of
// [a-z0-9_-] that start and end with [a-z0-9]. Compared and hashed by text.
class VyreAccountId {
 public:
  static constexpr std::string_view kName = "VyreAccountId";

  // The checks run on bytes, in order: length, implicit account, then each
  // segment left to right (empty, its ends, its bytes); the first failing
  // rule decides the reason. Nothing is trimmed or case-folded. An owned
  // string is kept on success and moved into the error on failure.
  static std::expected<VyreAccountId, InvalidAccountId> create(std::string text);
  static std::expected<VyreAccountId, InvalidAccountId> create(std::string_view text);
  static std::expected<VyreAccountId, InvalidAccountId> create(const char* text) {
    return create(std::string_view(text));
  }

  // An empty placeholder that readers and record defaults overwrite; it is
  // not an account name. Only `create` (and the readers, which call it) give
  // one.
  VyreAccountId() = default;

  std::string_view as_str() const { return text_; }
  const std::string& to_string() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Whether this is the implicit account of `key`: its 64 lower-case
  // hexadecimal digits.
  bool is_implicit_for(std::span<const uint8_t, 32> key) const;

  friend bool operator==(const VyreAccountId&, const VyreAccountId&) = default;
  friend auto operator<=>(const VyreAccountId&, const VyreAccountId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const VyreAccountId& id) {
    return os << id.text_;
  }

 private:
  explicit VyreAccountId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Chain token amounts (balances, transaction costs, escrow and release
// totals) count yocto units; the chain writes them as decimal strings, read
// with parse_u128_dec (governance.h).
__extension__ typedef unsigned __int128 YoctoAmount;
inline constexpr YoctoAmount kYoctoPerVyre =
    static_cast<YoctoAmount>(1'000'000'000'000ull) * 1'000'000'000'000ull;  // 10^24

namespace internal {
bool read_account_id_json(wire::JsonReader& r, VyreAccountId& out);
bool read_account_id(wire::Reader& r, VyreAccountId& out);
void debug_account_id(wire::DebugWriter& d, const VyreAccountId& id);
}  // namespace internal

}  // namespace quorvane::protocol

namespace quorvane::wire {

template <>
struct Codec<protocol::VyreAccountId> {
  static constexpr std::string_view kExpected = "a string";
  template <class S>
  static void write(S& s, const protocol::VyreAccountId& v) {
    s.len(v.as_str().size());
    s.raw(v.as_str().data(), v.as_str().size());
  }
  static bool read(Reader& r, protocol::VyreAccountId& v) {
    return protocol::internal::read_account_id(r, v);
  }
  static void write_json(JsonWriter& w, const protocol::VyreAccountId& v) { w.string(v.as_str()); }
  static bool read_json(JsonReader& r, protocol::VyreAccountId& v) {
    return protocol::internal::read_account_id_json(r, v);
  }
  static void debug(DebugWriter& d, const protocol::VyreAccountId& v) {
    protocol::internal::debug_account_id(d, v);
  }
};

}  // namespace quorvane::wire

template <>
struct std::hash<quorvane::protocol::VyreAccountId> {
  size_t operator()(const quorvane::protocol::VyreAccountId& id) const noexcept {
    return std::hash<std::string_view>{}(id.as_str());
  }
};
