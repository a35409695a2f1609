// The content-identity types of the object store's traffic and the receipt a
// stage node sends after it wrote an object.
//
// `ObjectDigest`, `Blake3Digest` and `SaveIdentity` are 32-byte values. Their
// binary form is the 32 raw bytes; their text form is 64 hex digits, written
// in lower case. `ObjectDigest` and `SaveIdentity` read either case; a
// `Blake3Digest` read from JSON must be lower case.
//
//   auto d = ObjectDigest::from_hex(text);        // or ObjectDigestParseError
//   std::string hex = d->to_hex();                // 64 lower-case digits
//   auto bytes = *wire::encode(ObjectWritten{...});
//   auto pruned = wire::from_json<PrunedSaveVersions>(R"({"m": {"12": "ab..."}})");
//
// The digests are carried, never computed, here: whoever hashes content does
// so outside this library.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/ids.h"
#include "wire/codec.h"

namespace quorvane::protocol {

// Parse errors of the digest texts; `message()` is the system's fixed text.
struct ObjectDigestParseError {
  static constexpr std::string_view kMessage = "an object digest is 64 hex digits";
  std::string_view message() const { return kMessage; }
};
struct SaveIdentityParseError {
  static constexpr std::string_view kMessage = "a save identity is 64 hex digits";
  std::string_view message() const { return kMessage; }
};
inline constexpr std::string_view kBlake3DigestJsonError =
    "a BLAKE3 digest is 64 lower-case hex digits";

namespace internal {
// Decodes exactly 64 hex digits (either case) into 32 bytes; nothing is
// trimmed. With `lower_only` an upper-case letter is refused.
std::optional<std::array<uint8_t, 32>> parse_hex32(std::string_view text, bool lower_only);
std::string hex32(const std::array<uint8_t, 32>& b);
}  // namespace internal

// The shared shape of the three digest types.
template <class Derived>
struct Digest32 {
  std::array<uint8_t, 32> bytes{};

  static Derived from_bytes(const std::array<uint8_t, 32>& b) {
    Derived d;
    d.bytes = b;
    return d;
  }
  // 64 lower-case hex digits.
  std::string to_hex() const { return internal::hex32(bytes); }

  friend bool operator==(const Derived& a, const Derived& b) { return a.bytes == b.bytes; }
  friend auto operator<=>(const Derived& a, const Derived& b) { return a.bytes <=> b.bytes; }
};

// The digest of an object's content.
struct ObjectDigest : Digest32<ObjectDigest> {
  static constexpr std::string_view kName = "ObjectDigest";
  static constexpr bool kLowerOnly = false;
  static constexpr std::string_view kJsonError = ObjectDigestParseError::kMessage;
  // Exactly 64 hex digits, upper or lower case; anything else is refused.
  static std::expected<ObjectDigest, ObjectDigestParseError> from_hex(std::string_view text);
};

// A BLAKE3 digest named in assignments, join offers and inference requests.
struct Blake3Digest : Digest32<Blake3Digest> {
  static constexpr std::string_view kName = "Blake3Digest";
  static constexpr bool kLowerOnly = true;
  static constexpr std::string_view kJsonError = kBlake3DigestJsonError;
};

// The identity of one saved model version.
struct SaveIdentity : Digest32<SaveIdentity> {
  static constexpr std::string_view kName = "SaveIdentity";
  static constexpr bool kLowerOnly = false;
  static constexpr std::string_view kJsonError = SaveIdentityParseError::kMessage;
  // Exactly 64 hex digits, upper or lower case; anything else is refused.
  static std::expected<SaveIdentity, SaveIdentityParseError> from_hex(std::string_view text);
};

template <class T>
concept Digest32Type = std::is_base_of_v<Digest32<T>, T>;

// How an object is stored.
enum class ObjectFormat : uint8_t { kSealedStream, kSealed, kPlaintextArtifact };
constexpr auto wire_enum(ObjectFormat) {
  return wire::enumeration("ObjectFormat", wire::alt("SealedStream", "sealed_stream"),
                           wire::alt("Sealed", "sealed"),
                           wire::alt("PlaintextArtifact", "plaintext_artifact"));
}

// The receipt a stage node sends after writing an object (a checkpoint shard
// or a save) to the object store.
struct ObjectWritten {
  JobId job_id;
  uint32_t stage_index = 0;
  uint32_t replica_index = 0;
  // The object's key in the store.
  std::string uri;
  ObjectDigest digest;
  uint64_t len = 0;
  // The reducer-state object written beside this one, when the job's reducer
  // keeps one.
  std::optional<ObjectDigest> sibling;

  static constexpr std::string_view kName = "ObjectWritten";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &ObjectWritten::job_id),
      wire::field("stage_index", &ObjectWritten::stage_index),
      wire::field("replica_index", &ObjectWritten::replica_index),
      wire::field("uri", &ObjectWritten::uri), wire::field("digest", &ObjectWritten::digest),
      wire::field("len", &ObjectWritten::len), wire::field("sibling", &ObjectWritten::sibling));
  bool operator==(const ObjectWritten&) const = default;
};

// The identities of pruned save versions: saved name -> version -> identity,
// both levels ordered. JSON: {"name": {"12": "<64 hex>"}}; a version key
// must be the decimal digits of a u64.
using PrunedSaveVersions = std::map<std::string, std::map<uint64_t, SaveIdentity>>;

}  // namespace quorvane::protocol

namespace quorvane::wire {

template <protocol::Digest32Type T>
struct Codec<T> {
  static constexpr std::string_view kExpected = "a string";
  template <class S>
  static void write(S& s, const T& v) {
    s.raw(v.bytes.data(), 32);
  }
  static bool read(Reader& r, T& v) { return r.raw(v.bytes.data(), 32); }
  static void write_json(JsonWriter& w, const T& v) { w.string(v.to_hex()); }
  static bool read_json(JsonReader& r, T& v) {
    if (r.peek() != JsonType::kString) return r.invalid_type(kExpected);
    std::string text;
    if (!r.string(text)) return false;
    auto b = protocol::internal::parse_hex32(text, T::kLowerOnly);
    if (!b) return r.fail(ErrorKind::kCustom, std::string(T::kJsonError));
    v.bytes = *b;
    return true;
  }
  // ObjectDigest(<64 lower-case hex digits>)
  static void debug(DebugWriter& d, const T& v) {
    d.text(std::string(T::kName) + "(" + v.to_hex() + ")");
  }
};

}  // namespace quorvane::wire
