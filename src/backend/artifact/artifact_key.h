// ArtifactKey: which build of which weights a keyed serving artifact holds,
// its 32-byte id, the keyed header member "quorvane_artifact", and the
// identity checks a node runs before it loads an artifact.
//
//   ArtifactKey key{root, {0, 26}, ServingPrecision::kInt4, std::nullopt, 64, 2, 3};
//   auto id = key.id();                               // BLAKE3 over the tagged fields
//   auto header = header_json(arch_text, key, "0.21"); // keyed header bytes
//   auto ok = ArtifactKey::check(key, header_text);   // or Stale naming the field
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/infer_config.h"
#include "backend/error/backend_error.h"
#include "protocol/serving_precision.h"

namespace quorvane::models {
struct ArchSpec;
}

namespace quorvane::backend::artifact {

inline constexpr uint32_t kBuilderVersion = 2;
inline constexpr uint32_t kQvafVersion = 3;

struct ArtifactKey {
  std::array<uint8_t, 32> source_root{};
  std::array<uint32_t, 2> blocks{};  // [first, end)
  protocol::ServingPrecision precision = protocol::ServingPrecision::kInt4;
  std::optional<protocol::ServingPrecision> expert_precision;
  uint32_t quant_group = 64;
  uint32_t builder_version = kBuilderVersion;
  uint32_t qvaf_version = kQvafVersion;

  bool operator==(const ArtifactKey&) const = default;

  std::array<uint8_t, 32> id() const;
  // The key of a keyed header, or Stale naming the first missing or
  // malformed field.
  static std::expected<ArtifactKey, ArtifactError> from_header(std::string_view header);
  // Nothing when the header's key equals `wanted`, else Stale naming the
  // first differing field.
  static std::expected<void, ArtifactError> check(const ArtifactKey& wanted,
                                                  std::string_view header);
  // check, then the header read as an ArchSpec must equal `arch` apart from
  // the tokenizer (Stale "arch").
  static std::expected<void, ArtifactError> check_built(const ArtifactKey& wanted,
                                                        std::string_view header,
                                                        const models::ArchSpec& arch);
};

// The keyed header: the architecture object with "quorvane_artifact" set (in
// place, or appended), written compactly. BackendError::Io "artifact header:
// ..." when the text isn't a JSON object.
std::expected<std::string, BackendError> header_json(std::string_view arch_json,
                                                     const ArtifactKey& key,
                                                     std::string_view mlx_version);

// The text at "quorvane_artifact"."mlx_version", or empty.
std::string mlx_version_of(std::string_view header);

// Refused{knob} for the first setting that would change an artifact's bytes
// without changing its key.
std::expected<void, ArtifactError> refuse_byte_knobs(const InferConfig& config,
                                                     const EnvLookup& lookup);
std::expected<void, ArtifactError> refuse_byte_knobs(const InferConfig& config);

// The 32 bytes of exactly 64 hexadecimal digits (either case), or nothing.
std::optional<std::array<uint8_t, 32>> unhex(std::string_view text);
std::string hex(std::span<const uint8_t> bytes);

}  // namespace quorvane::backend::artifact
