// NodeId, JobId and RequestId: the identifiers of a compute node, a job and
// one inference request. Each holds one UUID (16 bytes in text order); the
// three types never convert into each other.
//
// Forms: text "0f0e0d0c-0b0a-4908-8706-050403020100" (lower case, 36
// characters); JSON that text as a string (reading also takes 32 bare digits,
// braces and the "urn:uuid:" prefix); binary the 16 raw bytes; Debug
// "NodeId(0f0e0d0c-...)".
//
//   NodeId a;                          // a fresh random version-4 id
//   auto b = NodeId::parse("{0f0e0d0c-0b0a-4908-8706-050403020100}");
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "wire/codec.h"

namespace quorvane::protocol {

// A UUID's 16 bytes and its text forms.
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // A version-4 UUID from the system random source (Panic when it fails).
  static Uuid new_v4();
  // The version-4 UUID made from 16 random bytes r0..r15: byte i is
  // r(15-i), with the version and variant bits set.
  static Uuid v4_from_random(const std::array<uint8_t, 16>& r);
  // Parses the 32-, 36-, 38- (braces) and 45-character (urn:uuid:) shapes;
  // the error text starts "UUID parsing failed: ".
  static std::expected<Uuid, std::string> parse(std::string_view text);

  std::string to_string() const;
  void append_to(std::string& out) const;

  auto operator<=>(const Uuid&) const = default;
};

// The shared shape of the three identifier types.
template <class Derived>
class UuidId {
 public:
  const std::array<uint8_t, 16>& bytes() const { return uuid_.bytes; }
  const Uuid& uuid() const { return uuid_; }
  std::string to_string() const { return uuid_.to_string(); }

  static Derived from_bytes(const std::array<uint8_t, 16>& b) {
    Derived d{kUninit};
    d.uuid_.bytes = b;
    return d;
  }
  static Derived from_uuid(const Uuid& u) { return from_bytes(u.bytes); }
  static std::expected<Derived, std::string> parse(std::string_view text) {
    auto u = Uuid::parse(text);
    if (!u) return std::unexpected(u.error());
    return from_uuid(*u);
  }
  // A fresh random identifier.
  static Derived make() { return from_uuid(Uuid::new_v4()); }

  friend bool operator==(const UuidId& a, const UuidId& b) { return a.uuid_ == b.uuid_; }
  friend auto operator<=>(const UuidId& a, const UuidId& b) { return a.uuid_ <=> b.uuid_; }

 protected:
  struct Uninit {};
  static constexpr Uninit kUninit{};
  explicit UuidId(Uninit) {}
  UuidId() = default;
  Uuid uuid_;
};

// A compute node. Default-constructed values are fresh random ids.
class NodeId : public UuidId<NodeId> {
 public:
  static constexpr std::string_view kName = "NodeId";
  NodeId() : UuidId(kUninit) { uuid_ = Uuid::new_v4(); }
  explicit NodeId(Uninit) : UuidId(kUninit) {}
};

// A job: a training run, a driven session or an inference replica.
// Default-constructed values are fresh random ids.
class JobId : public UuidId<JobId> {
 public:
  static constexpr std::string_view kName = "JobId";
  JobId() : UuidId(kUninit) { uuid_ = Uuid::new_v4(); }
  explicit JobId(Uninit) : UuidId(kUninit) {}
};

// One inference request. Default-constructed values are the nil UUID; use
// RequestId::make() for a new one.
class RequestId : public UuidId<RequestId> {
 public:
  static constexpr std::string_view kName = "RequestId";
  RequestId() : UuidId(kUninit) {}
  explicit RequestId(Uninit) : UuidId(kUninit) {}
};

template <class T>
concept UuidIdType = std::is_base_of_v<UuidId<T>, T>;

namespace internal {
bool read_uuid_json(wire::JsonReader& r, Uuid& out);
void debug_uuid(wire::DebugWriter& d, std::string_view type_name, const Uuid& u);
}  // namespace internal

}  // namespace quorvane::protocol

namespace quorvane::wire {

template <protocol::UuidIdType T>
struct Codec<T> {
  static constexpr std::string_view kExpected = "a formatted UUID string";
  template <class S>
  static void write(S& s, const T& v) {
    s.raw(v.bytes().data(), 16);
  }
  static bool read(Reader& r, T& v) {
    std::array<uint8_t, 16> b;
    if (!r.raw(b.data(), 16)) return false;
    v = T::from_bytes(b);
    return true;
  }
  static void write_json(JsonWriter& w, const T& v) { w.string(v.to_string()); }
  static bool read_json(JsonReader& r, T& v) {
    protocol::Uuid u;
    if (!protocol::internal::read_uuid_json(r, u)) return false;
    v = T::from_uuid(u);
    return true;
  }
  static void debug(DebugWriter& d, const T& v) { protocol::internal::debug_uuid(d, T::kName, v.uuid()); }
};

}  // namespace quorvane::wire

template <quorvane::protocol::UuidIdType T>
struct std::hash<T> {
  size_t operator()(const T& id) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
