// BLAKE3 digests (32 bytes), over the official C implementation with its SIMD
// back ends. Sealed-shard scans and ranged reads digest each 1 MiB segment
// with it.
//
//   Blake3Digest d = blake3(bytes);
//
//   Blake3 h;                 // streaming: any split gives the same digest
//   h.update(part1);
//   h.update(part2);
//   Blake3Digest same = h.finalize();
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace quorvane::crypto {

using Blake3Digest = std::array<uint8_t, 32>;

// A running BLAKE3 hash (unkeyed). Movable, not copyable.
class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;

  void update(std::span<const uint8_t> bytes);
  // The digest of everything absorbed so far; the state is unchanged.
  Blake3Digest finalize() const;
  // Back to the state of a fresh hash.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The BLAKE3 digest of `bytes`.
Blake3Digest blake3(std::span<const uint8_t> bytes);

}  // namespace quorvane::crypto
