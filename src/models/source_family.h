// The model family of an architecture: one of three fixed Hugging Face
// family records, or "other" carrying the architecture's name. Most of the
// system branches on it (placement, serving routes, deployment defaults,
// weight import), so ArchSpec::source_family decides it in one place.
//
//   SourceFamily f = arch.source_family();
//   if (const HfFamily* hf = f.known(); hf && hf->variant != 0) { ... Qwen3.5 ... }
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane::models {

// The fixed description of a known family.
struct HfFamily {
  // Equal to the `name` an architecture of the family carries.
  std::string_view tag;
  // The Hugging Face "model_type" values of the family's configurations.
  std::span<const std::string_view> model_types;
  // 0 Qwen3, 1 Qwen3.5, 2 Qwen3.5 MoE; nonzero marks the Qwen3.5 family.
  uint8_t variant = 0;
  // Layers mix gated delta net and standard attention.
  bool hybrid_attention = false;
  // Feed-forward layers are mixtures of experts.
  bool routed_experts = false;
  // Checkpoints use the ordinary per-layer weight layout (false: the
  // Qwen3.5 hybrid layout).
  bool plain_weight_layout = false;
  bool qwen3_only = false;

  bool operator==(const HfFamily& o) const { return tag == o.tag; }
};

namespace internal {
inline constexpr std::array<std::string_view, 1> kQwen3Types = {"qwen3"};
inline constexpr std::array<std::string_view, 2> kQwen35Types = {"qwen3_5", "qwen3_5_text"};
inline constexpr std::array<std::string_view, 2> kQwen35MoeTypes = {"qwen3_5_moe",
                                                                    "qwen3_5_moe_text"};
}  // namespace internal

inline constexpr HfFamily kQwen3Family{"qwen3-hf", internal::kQwen3Types, 0, false, false, true,
                                       true};
inline constexpr HfFamily kQwen35Family{
    "qwen3_5-text-hf", internal::kQwen35Types, 1, true, false, false, false};
inline constexpr HfFamily kQwen35MoeFamily{
    "qwen3_5_moe-text-hf", internal::kQwen35MoeTypes, 2, true, true, false, false};
// The three known families, in this order.
inline constexpr std::array<HfFamily, 3> kHfFamilies = {kQwen3Family, kQwen35Family,
                                                        kQwen35MoeFamily};

class SourceFamily {
 public:
  static SourceFamily known_family(const HfFamily& f) { return SourceFamily(f); }
  static SourceFamily other(std::string name) { return SourceFamily(std::move(name)); }

  // The known family, or nullptr for other.
  const HfFamily* known() const { return std::get_if<HfFamily>(&v_); }
  bool is_known() const { return known() != nullptr; }
  // The family tag, or the architecture's name for other.
  std::string_view name() const {
    if (const HfFamily* f = known()) return f->tag;
    return std::get<std::string>(v_);
  }

  bool operator==(const SourceFamily&) const = default;

 private:
  explicit SourceFamily(const HfFamily& f) : v_(f) {}
  explicit SourceFamily(std::string name) : v_(std::move(name)) {}
  std::variant<HfFamily, std::string> v_;
};

}  // namespace quorvane::models
