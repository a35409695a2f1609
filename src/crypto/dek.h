// Dek: a job's 32-byte data-encryption key. Its bytes are wiped when the
// value is destroyed; it has no text form beyond a redacted Debug.
//
//   Dek dek = Dek::generate();
//   auto wrapped = wrap_dek_for(coordinator_kp, node_pub, dek);   // box.h
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorvane::crypto {

class Dek {
 public:
  static constexpr size_t kLen = 32;

  // 32 fresh random bytes (fatal if the system source fails).
  static Dek generate();
  // A key the caller holds (an unwrapped or recombined key).
  static Dek from_bytes(std::span<const uint8_t, kLen> bytes);

  Dek(const Dek&) = default;
  Dek& operator=(const Dek&) = default;
  ~Dek();

  const std::array<uint8_t, kLen>& bytes() const { return bytes_; }

  // Constant-time comparison.
  bool operator==(const Dek& other) const;

  // "Dek(<redacted>)"
  std::string debug() const { return "Dek(<redacted>)"; }

 private:
  Dek() = default;
  std::array<uint8_t, kLen> bytes_{};
};

}  // namespace quorvane::crypto
