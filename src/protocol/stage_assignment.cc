#include "protocol/stage_assignment.h"

#include "protocol/store_key.h"

namespace quorvane::protocol {

void ReducerSibling::wire_debug(wire::DebugWriter& d, const ReducerSibling& v) {
  if (const auto* digest = std::get_if<ObjectDigest>(&v)) {
    d.text("Present(" + digest->to_hex() + ")");
  } else {
    d.text("Absent");
  }
}

std::string StageLocationError::message() const {
  if (field == "hf_streamed_dir") {
    return "stage assignment `hf_streamed_dir` is not a relative model directory";
  }
  return "stage assignment `" + field + "` is not a valid object key";
}

std::expected<void, StageLocationError> StageAssignment::validate_locations() const {
  const std::pair<const char*, const std::optional<ShardObject>*> objects[] = {
      {"param_shard.uri", &param_shard},
      {"vision_shard.uri", &vision_shard},
      {"audio_shard.uri", &audio_shard},
      {"adapter_shard.uri", &adapter_shard},
  };
  for (const auto& [name, object] : objects) {
    if (*object && !is_object_key((*object)->uri)) return std::unexpected(StageLocationError{name});
  }
  if (hf_streamed_dir && !is_model_dir(*hf_streamed_dir)) {
    return std::unexpected(StageLocationError{"hf_streamed_dir"});
  }
  return {};
}

}  // namespace quorvane::protocol
