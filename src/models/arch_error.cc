#include "models/arch_error.h"

#include <fmt/format.h>

#include "models/arch_spec.h"

namespace quorvane::models {

ArchError ArchError::not_encodable(const wire::Error& e) {
  return {ArchErrorKind::kNotEncodable,
          fmt::format("architecture failed to encode: {}", e.message())};
}

ArchError ArchError::not_serialisable(const wire::Error& e) {
  return {ArchErrorKind::kNotSerialisable,
          fmt::format("architecture failed to serialise: {}", e.message())};
}

ArchError ArchError::too_many_layers(std::string_view what, uint64_t count) {
  return {ArchErrorKind::kTooManyLayers,
          fmt::format("architecture has {} {}, above the limit of {}", count, what, kMaxLayers)};
}

ArchError ArchError::no_architecture() {
  return {ArchErrorKind::kNoArchitecture, "model reference carries no architecture"};
}

ArchError ArchError::unreadable_architecture(const wire::Error& e) {
  return {ArchErrorKind::kUnreadableArchitecture,
          fmt::format("model reference architecture does not read: {}", e.message())};
}

ArchError ArchError::hash_mismatch(std::string_view stated, std::string_view actual) {
  return {
      ArchErrorKind::kHashMismatch,
      fmt::format("model reference states architecture hash {} but its architecture hashes to {}",
                  stated, actual)};
}

ArchError ArchError::shape_mismatch(std::string_view field, uint64_t stated, uint64_t expected) {
  return {ArchErrorKind::kShapeMismatch,
          fmt::format("model reference states {} {} but its architecture gives {}", field, stated,
                      expected)};
}

}  // namespace quorvane::models
