// A client's training save served as an adapter source: one sealed stage
// object per pipeline stage, each verified end to end once by `scan`, then
// read by plaintext range with every covering 1 MiB segment re-checked
// against the digest the scan recorded before a byte is decrypted.
//
//   auto save = SealedSave::scan(dek, {{path0, uri0, sha0}, {path1, uri1, sha1}});
//   auto bytes = save->read(1, /*offset=*/4096, /*len=*/65536);
//   KeptSeal k = kept_seal(objects[0], save->seals()[0]);  // for the manifest
//   auto again = SealedSave::reopen(dek, {{path0, seal_from_kept(k).value()}, ...});
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error_kind.h"
#include "crypto/sealed_range.h"
#include "crypto/sealed_range_error.h"
#include "wire/record.h"

namespace quorvane::coordinator {

// One stage object of a save, as the scan takes it.
struct SavedObject {
  std::filesystem::path path;     // the sealed file on local disk
  std::string uri;                // its object key, bound through the associated data
  crypto::Sha256Digest digest{};  // the SHA-256 the whole stored file must have
};

// Why a save could not be opened; every error names the shard's index.
struct SealedSaveError {
  enum class Kind : uint8_t { kSeal, kIo, kStale };
  Kind kind = Kind::kIo;
  uint64_t shard = 0;
  crypto::SealedRangeError source{};     // kSeal
  IoErrorKind io = IoErrorKind::kOther;  // kIo

  static SealedSaveError seal(uint64_t shard, crypto::SealedRangeError e) {
    return {.kind = Kind::kSeal, .shard = shard, .source = e};
  }
  static SealedSaveError read(uint64_t shard, IoErrorKind io) {
    return {.kind = Kind::kIo, .shard = shard, .io = io};
  }
  static SealedSaveError stale(uint64_t shard) { return {.kind = Kind::kStale, .shard = shard}; }

  // "stage object 2: <source>", "stage object 2 could not be read (<kind>)",
  // "stage object 2 is not the object its seal describes".
  std::string message() const;
  // The source error for kSeal, none otherwise.
  const crypto::SealedRangeError* cause() const { return kind == Kind::kSeal ? &source : nullptr; }
  bool operator==(const SealedSaveError&) const = default;
};

// Why a plaintext range of a saved shard was not handed out.
struct SavedReadError {
  enum class Kind : uint8_t { kChanged, kRead, kRefused };
  Kind kind = Kind::kRefused;
  uint64_t shard = 0;
  uint64_t segment = 0;                  // kChanged
  IoErrorKind io = IoErrorKind::kOther;  // kRead

  std::string message() const;
  bool operator==(const SavedReadError&) const = default;
};

// Reading the shards of a save by plaintext range.
class SavedShards {
 public:
  virtual ~SavedShards() = default;
  virtual std::expected<std::vector<uint8_t>, SavedReadError> read(uint64_t shard, uint64_t offset,
                                                                   uint64_t len) const = 0;
  // The shard's plaintext length; none for an index out of range.
  virtual std::optional<uint64_t> plain_len(uint64_t shard) const = 0;
  // The bytes a read of `len` holds in memory.
  virtual uint64_t read_hold(uint64_t len) const = 0;
};

// A verified save: one open file, seal and key copy per stage object, in the
// order the objects were given. Reads may run on several threads at once.
class SealedSave final : public SavedShards {
 public:
  using Key = std::array<uint8_t, 32>;

  // Streams every object once through a 1 MiB buffer, checking its length,
  // whole-file SHA-256, header and tag, and records its seal. Stops at the
  // first bad object, closing what it opened.
  static std::expected<SealedSave, SealedSaveError> scan(const Key& dek,
                                                         const std::vector<SavedObject>& objects);
  // Opens the files of an earlier scan from their kept seals without reading
  // them; a file whose size differs from its seal's is Stale. Content changes
  // are caught segment by segment when read.
  static std::expected<SealedSave, SealedSaveError> reopen(
      const Key& dek, const std::vector<std::pair<std::filesystem::path, crypto::ShardSeal>>& kept);

  SealedSave(SealedSave&&) noexcept;
  SealedSave& operator=(SealedSave&&) noexcept;
  ~SealedSave() override;

  // The shards' seals, in shard order.
  std::vector<std::reference_wrapper<const crypto::ShardSeal>> seals() const;
  size_t size() const;

  std::expected<std::vector<uint8_t>, SavedReadError> read(uint64_t shard, uint64_t offset,
                                                           uint64_t len) const override;
  std::optional<uint64_t> plain_len(uint64_t shard) const override;
  // `len` rounded up to a whole MiB, plus one MiB.
  uint64_t read_hold(uint64_t len) const override;

 private:
  struct Shard;
  explicit SealedSave(std::vector<std::unique_ptr<Shard>> shards);
  std::vector<std::unique_ptr<Shard>> shards_;
};

// How an adapter manifest keeps one stage object's seal; its JSON keys come
// in this order, the digests and nonce as lower-case hexadecimal.
struct KeptSeal {
  std::string uri;
  uint64_t stored_len = 0;
  std::string sha256;
  std::string nonce;
  std::vector<std::string> segments;

  static constexpr std::string_view kName = "KeptSeal";
  static constexpr auto kFields = wire::fields(
      wire::field("uri", &KeptSeal::uri), wire::field("stored_len", &KeptSeal::stored_len),
      wire::field("sha256", &KeptSeal::sha256), wire::field("nonce", &KeptSeal::nonce),
      wire::field("segments", &KeptSeal::segments));
  bool operator==(const KeptSeal&) const = default;
};

KeptSeal kept_seal(const SavedObject& object, const crypto::ShardSeal& seal);

// The seal a kept entry describes. A digest or nonce that is not hexadecimal
// of the right length is refused with the field's name; a seal whose length
// and segment count disagree is refused with the seal's own error text.
std::expected<crypto::ShardSeal, std::string> seal_from_kept(const KeptSeal& kept);

}  // namespace quorvane::coordinator
