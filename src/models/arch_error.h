// ArchError: the refusals of the architecture library outside its JSON
// readers (which return wire::Error). Each kind is a distinct refusal that
// callers can test; message() gives the full text.
//
//   auto hash = arch.arch_hash();
//   if (!hash && hash.error().kind == ArchErrorKind::kNotEncodable) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/error.h"

namespace quorvane::models {

enum class ArchErrorKind : uint8_t {
  // The hashed binary form refused a value (a NaN, an over-long text or list).
  kNotEncodable,
  // The JSON writers refused a value (a NaN or an infinity).
  kNotSerialisable,
  // `num_blocks` or the block list is above kMaxLayers.
  kTooManyLayers,
  // A model reference carries no architecture text.
  kNoArchitecture,
  // A model reference's architecture text does not read.
  kUnreadableArchitecture,
  // A model reference's architecture does not hash to its `arch_hash`.
  kHashMismatch,
  // A model reference's block count or width disagrees with its architecture.
  kShapeMismatch,
};

struct ArchError {
  ArchErrorKind kind = ArchErrorKind::kNotEncodable;
  std::string text;

  const std::string& message() const { return text; }

  // "architecture failed to encode: <encoder's message>"
  static ArchError not_encodable(const wire::Error& e);
  // "architecture failed to serialise: <writer's message>"
  static ArchError not_serialisable(const wire::Error& e);
  // "architecture has N blocks, above the limit of 65536"
  static ArchError too_many_layers(std::string_view what, uint64_t count);
  static ArchError no_architecture();
  static ArchError unreadable_architecture(const wire::Error& e);
  static ArchError hash_mismatch(std::string_view stated, std::string_view actual);
  static ArchError shape_mismatch(std::string_view field, uint64_t stated, uint64_t expected);
};

}  // namespace quorvane::models
