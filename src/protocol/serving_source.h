// The content identity of the weights a serving node fetches and builds its
// serving artifact from, with the optional pinned model-hub origin and the
// optional vision-tower source.
//
// The coordinator builds a `ServingSourceIdentity` and sends it in a node's
// assignment and in warm-hold orders; both sides run `validate` before they
// use one. Decoding checks only the encoding; the limits are `validate`'s.
//
//   if (auto ok = identity.validate(); !ok) refuse(ok.error().message());
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/codec.h"

namespace quorvane::protocol {

// One chunk of the chunked weight source.
struct ServingChunk {
  uint64_t len = 0;
  std::array<uint8_t, 32> digest{};
  static constexpr std::string_view kName = "ServingChunk";
  static constexpr auto kFields = wire::fields(wire::field("len", &ServingChunk::len),
                                               wire::field("digest", &ServingChunk::digest));
  bool operator==(const ServingChunk&) const = default;
};

// One weight file of the pinned hub origin.
struct ServingHubFile {
  std::string name;
  uint64_t len = 0;
  static constexpr std::string_view kName = "ServingHubFile";
  static constexpr auto kFields = wire::fields(wire::field("name", &ServingHubFile::name),
                                               wire::field("len", &ServingHubFile::len));
  bool operator==(const ServingHubFile&) const = default;
};

struct ServingSourceIdentityError;

// The pinned model-hub origin of the weights: `<org>/<name>` and its files.
struct ServingHub {
  std::string repo;
  std::vector<ServingHubFile> files;

  // Checks the pin against the identity's revision: a full 40-digit
  // lower-case commit, a plain `<org>/<name>` repository, 1 to 1024 plain
  // `.safetensors` files of non-zero length. Returns only HubNeedsCommit,
  // MalformedHubRepo, HubFiles or MalformedHubFile.
  std::expected<void, ServingSourceIdentityError> check(
      const std::optional<std::string>& revision) const;

  static constexpr std::string_view kName = "ServingHub";
  static constexpr auto kFields = wire::fields(wire::field("repo", &ServingHub::repo),
                                               wire::field("files", &ServingHub::files));
  bool operator==(const ServingHub&) const = default;
};

// The chunked source of a vision tower.
struct ServingVisionSource {
  std::array<uint8_t, 32> root{};
  std::vector<ServingChunk> chunks;
  uint64_t bytes = 0;

  static constexpr std::string_view kName = "ServingVisionSource";
  static constexpr auto kFields = wire::fields(wire::field("root", &ServingVisionSource::root),
                                               wire::field("chunks", &ServingVisionSource::chunks),
                                               wire::field("bytes", &ServingVisionSource::bytes));
  // Prints root, the chunk count and bytes.
  static void wire_debug(wire::DebugWriter& d, const ServingVisionSource& v);
  bool operator==(const ServingVisionSource&) const = default;
};

struct ServingSourceIdentity {
  // Root digest of the whole chunked source.
  std::array<uint8_t, 32> root{};
  // The model's config.json text.
  std::string config_json;
  // Chunks grouped by block.
  std::vector<std::vector<ServingChunk>> blocks;
  // The hub commit the source was cut from.
  std::optional<std::string> revision;
  uint64_t artifact_bytes = 0;
  uint64_t join_excess_bytes = 0;
  std::optional<ServingHub> hub;
  std::optional<ServingVisionSource> vision;

  static constexpr size_t kMaxBlocks = 1024;
  static constexpr size_t kMaxChunks = 16384;
  static constexpr size_t kMaxConfigBytes = 1048576;
  static constexpr size_t kMaxRevisionLen = 64;
  static constexpr size_t kMaxVisionChunks = 64;
  static constexpr uint64_t kArtifactSlack = 67108864;  // 64 MiB

  // The largest acceptable artifact_bytes: twice the sum of all block chunk
  // lengths plus 64 MiB, every step saturating at 2^64 - 1.
  uint64_t artifact_bytes_cap() const;
  // The first failed rule, or success. Changes nothing.
  std::expected<void, ServingSourceIdentityError> validate() const;

  static constexpr std::string_view kName = "ServingSourceIdentity";
  static constexpr auto kFields =
      wire::fields(wire::field("root", &ServingSourceIdentity::root),
                   wire::field("config_json", &ServingSourceIdentity::config_json),
                   wire::field("blocks", &ServingSourceIdentity::blocks),
                   wire::field("revision", &ServingSourceIdentity::revision),
                   wire::field("artifact_bytes", &ServingSourceIdentity::artifact_bytes),
                   wire::field("join_excess_bytes", &ServingSourceIdentity::join_excess_bytes),
                   wire::field("hub", &ServingSourceIdentity::hub),
                   wire::field("vision", &ServingSourceIdentity::vision));
  // Never prints the configuration text or the chunk lists: their lengths
  // and counts stand in for them.
  static void wire_debug(wire::DebugWriter& d, const ServingSourceIdentity& v);
  bool operator==(const ServingSourceIdentity&) const = default;
};

// Why an identity failed `validate` (or a hub failed `check`).
struct ServingSourceIdentityError {
  enum class Kind : uint8_t {
    kTooManyBlocks,
    kTooManyChunks,
    kConfigTooLarge,
    kEmptyChunk,
    kMalformedRevision,
    kNoArtifactBytes,
    kArtifactTooLarge,
    kJoinTooLarge,
    kHubNeedsCommit,
    kMalformedHubRepo,
    kHubFiles,
    kMalformedHubFile,
    kVisionChunks,
    kEmptyVisionChunk,
    kVisionBytes,
  };
  Kind kind = Kind::kTooManyBlocks;
  // The carried values in the order the kind lists them (count/max,
  // block/chunk, len, file, bytes/max...); unused ones stay 0.
  uint64_t a = 0;
  uint64_t b = 0;

  // "serving source names 1025 blocks (at most 1024)"
  std::string message() const;
  // "TooManyBlocks { count: 1025, max: 1024 }"
  std::string debug() const;
  // "TooManyBlocks"
  std::string_view name() const;
  bool operator==(const ServingSourceIdentityError&) const = default;
};

}  // namespace quorvane::protocol
