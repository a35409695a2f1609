#include "models/arch_spec.h"

namespace quorvane::models {

namespace {
constexpr uint64_t kInitSeed = 1337;
// Pipeline blocks besides the layers: the token embedding and the head.
constexpr uint32_t kExtraBlocks = 2;
}  // namespace

std::expected<protocol::ModelRef, ArchError> ArchSpec::to_model_ref(
    std::optional<std::string> weights_hash) const {
  if (auto bounded = check_layer_counts(); !bounded) return std::unexpected(bounded.error());
  auto hash = arch_hash();
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto json = to_json();
  if (!json) return std::unexpected(std::move(json.error()));
  protocol::ModelRef ref;
  ref.arch_hash = std::move(*hash);
  ref.init_seed = kInitSeed;
  ref.tokenizer = tokenizer;
  ref.weights_hash = weights_hash ? std::move(*weights_hash) : std::string("zero");
  ref.required_kernels = required_kernels;
  ref.num_blocks = num_blocks + kExtraBlocks;
  ref.hidden_dim = hidden_dim;
  ref.arch_spec_json = std::move(*json);
  return ref;
}

std::expected<ArchSpec, ArchError> ArchSpec::from_model_ref(const protocol::ModelRef& ref) {
  if (!ref.arch_spec_json) return std::unexpected(ArchError::no_architecture());
  if (ref.num_blocks > kMaxLayers + kExtraBlocks) {
    return std::unexpected(ArchError::too_many_layers("pipeline blocks", ref.num_blocks));
  }
  auto arch = from_json(*ref.arch_spec_json);
  if (!arch) return std::unexpected(ArchError::unreadable_architecture(arch.error()));
  if (auto bounded = arch->check_layer_counts(); !bounded) return std::unexpected(bounded.error());
  auto hash = arch->arch_hash();
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (*hash != ref.arch_hash)
    return std::unexpected(ArchError::hash_mismatch(ref.arch_hash, *hash));
  if (ref.num_blocks != arch->num_blocks + kExtraBlocks) {
    return std::unexpected(
        ArchError::shape_mismatch("num_blocks", ref.num_blocks, arch->num_blocks + kExtraBlocks));
  }
  if (ref.hidden_dim != arch->hidden_dim) {
    return std::unexpected(
        ArchError::shape_mismatch("hidden_dim", ref.hidden_dim, arch->hidden_dim));
  }
  return std::move(*arch);
}

}  // namespace quorvane::models
