#include "models/vision_qwen.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "models/hf_decoders.h"
#include "models/hf_try.h"

namespace quorvane::models {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kMropeKey = "text_config.rope_parameters.mrope_section";

}  // namespace

HfResult<std::array<uint32_t, 3>> mrope_section(const Json& text_config) {
  const Json* rp = member(text_config, "rope_parameters");
  const Json* section = rp != nullptr ? member(*rp, "mrope_section") : nullptr;
  if (section == nullptr) return std::array<uint32_t, 3>{11, 11, 10};
  if (!section->is_array()) return std::unexpected(HfConfigError::bad_type(kMropeKey));
  if (section->size() != 3) return std::unexpected(HfConfigError::bad_value(kMropeKey));
  std::array<uint32_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    std::optional<uint64_t> v = unsigned_integer((*section)[i]);
    if (!v || *v > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(HfConfigError::bad_value(kMropeKey));
    }
    out[i] = static_cast<uint32_t>(*v);
  }
  return out;
}

HfResult<std::optional<QwenVisionSpec>> QwenVisionSpec::from_hf_config(const Json& config) {
  const Json* mt = member(config, "model_type");
  if (mt == nullptr || !mt->is_string() || (*mt != "qwen3_5" && *mt != "qwen3_5_moe")) {
    return std::optional<QwenVisionSpec>{};
  }
  const Json* vc = member(config, "vision_config");
  if (vc == nullptr || vc->is_null()) return std::optional<QwenVisionSpec>{};
  if (!vc->is_object()) return std::unexpected(HfConfigError::bad_type("vision_config"));
  QwenVisionSpec s;
  const Json* act = member(*vc, "hidden_act");
  if (act == nullptr || !act->is_string()) {
    return std::unexpected(HfConfigError::missing_field("vision_config.hidden_act"));
  }
  if (*act == "gelu") {
    s.gelu_exact = true;
  } else if (*act == "gelu_pytorch_tanh") {
    s.gelu_exact = false;
  } else {
    return std::unexpected(HfConfigError::bad_value("vision_config.hidden_act"));
  }
  if (const Json* ds = member(*vc, "deepstack_visual_indexes");
      ds != nullptr && !ds->is_null() && !(ds->is_array() && ds->empty())) {
    return std::unexpected(HfConfigError::bad_value("vision_config.deepstack_visual_indexes"));
  }
  struct Key {
    std::string_view name;
    uint32_t QwenVisionSpec::*field;
  };
  static constexpr Key kVisionKeys[] = {
      {"depth", &QwenVisionSpec::depth},
      {"hidden_size", &QwenVisionSpec::hidden_size},
      {"num_heads", &QwenVisionSpec::num_heads},
      {"intermediate_size", &QwenVisionSpec::intermediate_size},
      {"in_channels", &QwenVisionSpec::in_channels},
      {"patch_size", &QwenVisionSpec::patch_size},
      {"temporal_patch_size", &QwenVisionSpec::temporal_patch_size},
      {"spatial_merge_size", &QwenVisionSpec::spatial_merge_size},
      {"num_position_embeddings", &QwenVisionSpec::num_position_embeddings},
      {"out_hidden_size", &QwenVisionSpec::out_hidden_size}};
  for (const Key& k : kVisionKeys) {
    HF_TRY(v, req_u32(*vc, k.name));
    s.*(k.field) = v;
  }
  static constexpr Key kTokenKeys[] = {
      {"image_token_id", &QwenVisionSpec::image_token_id},
      {"vision_start_token_id", &QwenVisionSpec::vision_start_token_id},
      {"vision_end_token_id", &QwenVisionSpec::vision_end_token_id}};
  for (const Key& k : kTokenKeys) {
    HF_TRY(v, req_u32(config, k.name));
    s.*(k.field) = v;
  }
  const Json& tc = text_config_of(config);
  HF_TRY(section, models::mrope_section(tc));
  s.mrope_section = section;
  HF_TRY(hidden, req_u32(tc, "hidden_size"));
  HF_TRY(vocab, req_u32(tc, "vocab_size"));
  if (auto valid = s.validate(hidden, vocab); !valid) return std::unexpected(valid.error());
  return std::optional<QwenVisionSpec>{s};
}

HfResult<void> QwenVisionSpec::validate(uint32_t text_hidden_size, uint32_t text_vocab_size) const {
  auto fail = [](std::string_view text) -> HfResult<void> {
    return std::unexpected(HfConfigError::bad_value(text));
  };
  if (depth < 1 || depth > 256) return fail("vision_config.depth must be 1..=256");
  if (hidden_size < 1 || hidden_size > 16384 || num_heads < 1 || num_heads > hidden_size) {
    return fail("vision_config.hidden_size and num_heads");
  }
  if (hidden_size % num_heads != 0 || (hidden_size / num_heads) % 4 != 0) {
    return fail("vision_config head width must split into whole heads, a multiple of 4");
  }
  if (intermediate_size < 1 || intermediate_size > 262144) {
    return fail("vision_config.intermediate_size");
  }
  if (in_channels != 3) return fail("vision_config.in_channels must be 3");
  if (patch_size < 1 || patch_size > 64 || temporal_patch_size < 1 || temporal_patch_size > 8 ||
      spatial_merge_size < 1 || spatial_merge_size > 8) {
    return fail("vision_config patch, temporal patch or merge size");
  }
  const auto side = static_cast<uint64_t>(std::sqrt(static_cast<double>(num_position_embeddings)));
  if (side < 1 || side > 1024 || side * side != num_position_embeddings) {
    return fail("vision_config.num_position_embeddings must be a square grid");
  }
  if (out_hidden_size != text_hidden_size) {
    return fail("vision_config.out_hidden_size must equal the text hidden_size");
  }
  const uint32_t ids[] = {image_token_id, vision_start_token_id, vision_end_token_id};
  bool ids_ok = ids[0] != ids[1] && ids[0] != ids[2] && ids[1] != ids[2];
  for (uint32_t id : ids) ids_ok = ids_ok && id < text_vocab_size;
  if (!ids_ok) return fail("the image token ids must be distinct and inside the vocabulary");
  return {};
}

std::vector<std::pair<std::string, std::vector<uint64_t>>> QwenVisionSpec::hf_tensors() const {
  const uint64_t h = hidden_size;
  const uint64_t i = intermediate_size;
  const uint64_t m = spatial_merge_size;
  const uint64_t p = patch_size;
  const uint64_t o = out_hidden_size;
  const uint64_t merged = h * m * m;
  std::vector<std::pair<std::string, std::vector<uint64_t>>> out;
  out.reserve(9 + 12 * uint64_t{depth});
  const std::string prefix = "model.visual.";
  auto add = [&](std::string name, std::vector<uint64_t> shape) {
    out.emplace_back(prefix + name, std::move(shape));
  };
  add("patch_embed.proj.weight", {h, in_channels, temporal_patch_size, p, p});
  add("patch_embed.proj.bias", {h});
  add("pos_embed.weight", {num_position_embeddings, h});
  add("merger.norm.weight", {h});
  add("merger.norm.bias", {h});
  add("merger.linear_fc1.weight", {merged, merged});
  add("merger.linear_fc1.bias", {merged});
  add("merger.linear_fc2.weight", {o, merged});
  add("merger.linear_fc2.bias", {o});
  for (uint32_t b = 0; b < depth; ++b) {
    const std::string block = "blocks." + std::to_string(b) + ".";
    add(block + "norm1.weight", {h});
    add(block + "norm1.bias", {h});
    add(block + "norm2.weight", {h});
    add(block + "norm2.bias", {h});
    add(block + "attn.qkv.weight", {3 * h, h});
    add(block + "attn.qkv.bias", {3 * h});
    add(block + "attn.proj.weight", {h, h});
    add(block + "attn.proj.bias", {h});
    add(block + "mlp.linear_fc1.weight", {i, h});
    add(block + "mlp.linear_fc1.bias", {i});
    add(block + "mlp.linear_fc2.weight", {h, i});
    add(block + "mlp.linear_fc2.bias", {h});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::expected<std::pair<uint32_t, uint32_t>, ResizeError> smart_resize(
    uint32_t height, uint32_t width, uint32_t factor, uint64_t min_pixels, uint64_t max_pixels) {
  if (factor < 1 || factor > 65536 || min_pixels < 1 || min_pixels > max_pixels ||
      max_pixels > (uint64_t{1} << 32)) {
    return std::unexpected(ResizeError::kInvalidBounds);
  }
  if (height == 0 || width == 0) return std::unexpected(ResizeError::kZeroDimension);
  if (height > 16777216 || width > 16777216) return std::unexpected(ResizeError::kTooLarge);
  const double hd = height;
  const double wd = width;
  const double f = factor;
  if (std::max(hd, wd) / std::min(hd, wd) > 200.0) {
    return std::unexpected(ResizeError::kAspectRatio);
  }
  // nearbyint rounds halves to the even neighbour in the default mode.
  double h = f * std::nearbyint(hd / f);
  double w = f * std::nearbyint(wd / f);
  if (h * w > static_cast<double>(max_pixels)) {
    const double beta = std::sqrt(hd * wd / static_cast<double>(max_pixels));
    h = std::max(f, f * std::floor(hd / beta / f));
    w = std::max(f, f * std::floor(wd / beta / f));
  } else if (h * w < static_cast<double>(min_pixels)) {
    const double beta = std::sqrt(static_cast<double>(min_pixels) / (hd * wd));
    h = f * std::ceil(hd * beta / f);
    w = f * std::ceil(wd * beta / f);
  }
  constexpr double kLimit = 4294967296.0;
  if (!(h < kLimit) || !(w < kLimit)) return std::unexpected(ResizeError::kInvalidBounds);
  return std::pair{static_cast<uint32_t>(h), static_cast<uint32_t>(w)};
}

std::expected<ImageGrid, ResizeError> QwenVisionSpec::image_grid(uint32_t height, uint32_t width,
                                                                 ImageDetail detail) const {
  const uint64_t factor = uint64_t{patch_size} * spatial_merge_size;
  if (factor == 0 || factor > 65536) return std::unexpected(ResizeError::kInvalidBounds);
  const uint64_t max_pixels = detail == ImageDetail::kLow ? 262144 : 1048576;
  auto size = smart_resize(height, width, static_cast<uint32_t>(factor), 65536, max_pixels);
  if (!size) return std::unexpected(size.error());
  return ImageGrid{size->first, size->second, static_cast<uint32_t>(size->first / factor),
                   static_cast<uint32_t>(size->second / factor)};
}

bool QwenVisionSpec::is_fixed_point(uint32_t height, uint32_t width, ImageDetail detail) const {
  auto grid = image_grid(height, width, detail);
  return grid && grid->height == height && grid->width == width;
}

}  // namespace quorvane::models
