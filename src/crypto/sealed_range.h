// Sealed ranges: verify a sealed shard once with a streaming scan, then serve
// any plaintext byte range by reading and checking only the 1 MiB segments
// that cover it.
//
//   auto scan = ShardScan::start(key, uri, stored_len);      // Short / TooLong
//   for (each 1 MiB piece of the object) scan->update(piece);
//   auto seal = std::move(*scan).finish(recorded_sha256);    // ShardSeal
//   ShardRanges ranges(std::move(*seal), key);
//   auto bytes = ranges.read(at, len, reader);               // verified plaintext
//
// The segments are cut at every multiple of 2^20 of the sealed object's
// absolute offset (header and tag included); a ShardSeal records the BLAKE3
// digest of each. A ranged read does not check the tag: the segment digests,
// recorded by a scan that checked the tag and the whole-object SHA-256, stand
// for it. Errors are SealedRangeError.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/blake3_hash.h"
#include "crypto/sealed_range_error.h"
#include "crypto/sealed_shard.h"
#include "store/shard_format.h"

namespace quorvane::crypto {

inline constexpr uint64_t kShardSegmentLen = uint64_t{1} << 20;

using Sha256Digest = std::array<uint8_t, 32>;

// Number of segments of a sealed object of `stored_len` bytes.
constexpr uint64_t shard_segment_count(uint64_t stored_len) {
  return stored_len / kShardSegmentLen + (stored_len % kShardSegmentLen != 0);
}

// The record of a verified sealed shard.
struct ShardSeal {
  std::vector<Blake3Digest> segments;  // BLAKE3 of each segment, in order
  uint64_t stored_len = 0;             // length of the sealed object
  Sha256Digest sha256{};               // SHA-256 of the whole sealed object
  ShardNonce nonce{};                  // the nonce from the object's header

  // Rebuilds a seal from values persisted after an earlier scan. Short for a
  // length of 45 or less, TooLong at kShardSealedLimit or more, Segments when
  // the number of digests is not shard_segment_count(stored_len).
  static std::expected<ShardSeal, SealedRangeError> kept(uint64_t stored_len,
                                                         const Sha256Digest& sha256,
                                                         const ShardNonce& nonce,
                                                         std::vector<Blake3Digest> segments);

  bool operator==(const ShardSeal&) const = default;
};

// One streaming verification of a sealed shard. Holds fixed-size state plus
// 32 bytes per MiB of sealed object; produces no plaintext. Owned by one task
// at a time.
class ShardScan {
 public:
  // Short for a length below 46, TooLong at kShardSealedLimit or more.
  static std::expected<ShardScan, SealedRangeError> start(ShardKey key,
                                                          std::span<const uint8_t> uri,
                                                          uint64_t stored_len);

  ShardScan(ShardScan&&) noexcept;
  ShardScan& operator=(ShardScan&&) noexcept;
  ~ShardScan();

  // Absorbs the next bytes of the sealed object, in order, at any split.
  // Never fails: bytes past the expected length are noted and reported by
  // finish.
  void update(std::span<const uint8_t> bytes);

  // Ends the scan against the SHA-256 the store recorded for the object.
  // Checks in order: exactly the expected length seen (Incomplete, `seen`
  // counting one extra when more bytes arrived), the SHA-256 (RecordedDigest),
  // the header (Header), the tag (Tag). The key is cleared on every path.
  std::expected<ShardSeal, SealedRangeError> finish(const Sha256Digest& recorded_sha256) &&;

 private:
  struct State;
  explicit ShardScan(std::unique_ptr<State> state);
  void absorb(std::span<const uint8_t> piece);
  std::unique_ptr<State> s_;
};

// Fills the whole of `out` with the sealed object's bytes from `offset`, or
// answers the kind of input/output failure. Supplied by the caller; may be
// called from several threads at once when one ShardRanges serves them.
using PositionalReader =
    std::function<std::expected<void, IoErrorKind>(uint64_t offset, std::span<uint8_t> out)>;

// A verified shard ready for ranged reads: its seal and its key (cleared when
// dropped). read() is const and may run on several threads at once.
class ShardRanges {
 public:
  ShardRanges(ShardSeal seal, ShardKey key);
  ShardRanges(const ShardRanges&) = delete;
  ShardRanges& operator=(const ShardRanges&) = delete;
  ~ShardRanges();

  const ShardSeal& seal() const { return seal_; }
  // Plaintext length of the shard.
  uint64_t plain_len() const;

  // The `len` plaintext bytes from plaintext offset `at`. Range when at + len
  // overflows or passes the plaintext; an empty buffer for len 0 (the reader
  // is not called). Otherwise reads the covering segments (at most
  // len + 2 MiB, and at most 2 MiB for len up to 1 MiB) in one call, checks
  // each against its digest (Segment with the index of the first that
  // differs) and only then decrypts. OutOfMemory when the window cannot be
  // allocated; Read with the reader's error kind.
  std::expected<std::vector<uint8_t>, SealedRangeError> read(uint64_t at, uint64_t len,
                                                             const PositionalReader& reader) const;

 private:
  ShardSeal seal_;
  std::array<uint8_t, 32> key_;
};

}  // namespace quorvane::crypto
