// SHA-256 over a sequence of byte strings, and its lower-case hex form.
//
// The parts are hashed as if concatenated, with nothing between, before or
// after them: callers that need unambiguous preimages put their own domain
// tag and length prefixes into the parts.
//
//   Digest d = sha256_parts({bytes_of("quorvane-nonce-v1"), nonce});
//   std::string h = sha256_hex(bytes_of("abc"));  // "ba7816bf..."
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quorvane::crypto {

using Digest = std::array<uint8_t, 32>;
using Bytes = std::span<const uint8_t>;

// The bytes of a string, for passing text to the hashing and signing functions.
inline Bytes bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// SHA-256 of the parts concatenated in order. An empty sequence, or a
// sequence of empty parts, gives the digest of the empty string.
Digest sha256_parts(std::span<const Bytes> parts);
Digest sha256_parts(std::initializer_list<Bytes> parts);

// SHA-256 of one byte string.
Digest sha256(Bytes data);

// SHA-256 of `data` as 64 lower-case hex characters.
std::string sha256_hex(Bytes data);

// A running SHA-256 for data that arrives in pieces.
//
//   Sha256 h;
//   h.update(a);
//   h.update(b);
//   Digest d = h.finish();  // == sha256_parts({a, b})
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(Bytes data);
  // The digest of everything given to update; the state starts over afterwards.
  Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace quorvane::crypto
