#include "backend/formats/source_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

namespace quorvane::backend {
namespace {

using E = SourcePlanError;
std::unexpected<E> header_error(std::string_view m) { return std::unexpected(E{E::Header{m}}); }

bool is_u64(const nlohmann::ordered_json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

uint64_t elem_size(const std::string& dtype) { return dtype == "BF16" ? 2 : 4; }

struct Planned {
  TensorLayout layout;
  TensorSite site;
};

// The layout and site of a BF16 or F32 tensor, with 32-bit checks.
std::expected<Planned, E> planned(const HeaderTensor& t, const FileHeader& f, size_t file) {
  uint64_t count = 1;
  for (uint64_t d : t.shape) count *= d;  // checked by parse_header
  if (count >= (uint64_t{1} << 32)) return std::unexpected(E{E::TooManyElements{t.name, count}});
  Planned p;
  for (uint64_t d : t.shape) {
    if (d > std::numeric_limits<uint32_t>::max())
      return std::unexpected(E{E::DimensionTooLarge{t.name}});
    p.layout.shape.push_back(static_cast<uint32_t>(d));
  }
  p.layout.name = t.name;
  p.layout.kind = t.dtype == "BF16" ? PayloadKind{PayloadKind::Quant{QuantScheme::kBf16}}
                                    : PayloadKind{PayloadKind::Dense{}};
  p.site = TensorSite{file, 8 + f.header_len + t.begin};
  return p;
}

}  // namespace

std::string SourcePlanError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, UnsupportedDtype>) {
          return fmt::format(
              "tensor `{}` is stored as {}; a serving source serves BF16 and F32 only", v.tensor,
              v.dtype);
        } else if constexpr (std::is_same_v<V, TooManyElements>) {
          return fmt::format("{}: {} elements do not fit a chunk's u32 count", v.tensor, v.count);
        } else if constexpr (std::is_same_v<V, DimensionTooLarge>) {
          return fmt::format("{}: a dimension over u32", v.tensor);
        } else if constexpr (std::is_same_v<V, TwoFiles>) {
          return fmt::format("tensor `{}` is named by two files", v.tensor);
        } else {
          return fmt::format("safetensors header: {}", v.message);
        }
      },
      value);
}

std::expected<std::vector<HeaderTensor>, SourcePlanError> parse_header(
    std::span<const uint8_t> json) {
  auto doc = nlohmann::ordered_json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return header_error("not a JSON object");
  std::vector<HeaderTensor> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "__metadata__") continue;
    const auto& v = it.value();
    if (!v.is_object() || !v.contains("dtype") || !v["dtype"].is_string()) {
      return header_error("a tensor without a dtype");
    }
    HeaderTensor t;
    t.name = it.key();
    t.dtype = v["dtype"].get<std::string>();
    if (!v.contains("shape") || !v["shape"].is_array())
      return header_error("a tensor without a shape");
    for (const auto& d : v["shape"]) {
      if (!is_u64(d)) return header_error("a dimension that is not a u64");
      t.shape.push_back(d.get<uint64_t>());
    }
    if (!v.contains("data_offsets") || !v["data_offsets"].is_array() ||
        v["data_offsets"].size() != 2) {
      return header_error("a tensor without its two data offsets");
    }
    for (const auto& o : v["data_offsets"]) {
      if (!is_u64(o)) return header_error("a data offset that is not a u64");
    }
    t.begin = v["data_offsets"][0].get<uint64_t>();
    t.end = v["data_offsets"][1].get<uint64_t>();
    if (t.end < t.begin) return header_error("a data range that ends before it starts");
    if (t.dtype == "BF16" || t.dtype == "F32") {
      uint64_t bytes = elem_size(t.dtype);
      for (uint64_t d : t.shape) {
        if (d != 0 && bytes > std::numeric_limits<uint64_t>::max() / d) {
          return header_error("a tensor's byte count overflows");
        }
        bytes *= d;
      }
      if (bytes != t.end - t.begin)
        return header_error("a data range that is not its tensor's bytes");
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<size_t> group_of(std::string_view name, std::string_view prefix, uint64_t layers) {
  if (name == "lm_head.weight") return layers + 1;
  if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '.') {
    return std::nullopt;
  }
  std::string_view rest = name.substr(prefix.size() + 1);
  if (rest == "embed_tokens.weight") return 0;
  if (rest == "norm.weight") return layers + 1;
  if (!rest.starts_with("layers.")) return std::nullopt;
  rest.remove_prefix(7);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view digits = rest.substr(0, dot);
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  uint64_t i = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (i > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    i = i * 10 + static_cast<uint64_t>(c - '0');
  }
  if (i >= layers) return std::nullopt;
  return i + 1;
}

std::expected<SourcePlan, SourcePlanError> plan_source(std::span<const FileHeader> files,
                                                       uint64_t layers) {
  SourcePlan plan;
  plan.prefix = "model";
  for (const auto& f : files) {
    for (const auto& t : f.tensors) {
      if (t.name == "model.language_model.embed_tokens.weight")
        plan.prefix = "model.language_model";
    }
  }
  std::vector<std::map<std::string, Planned>> groups(layers + 2);
  std::map<std::string, size_t> owner;
  for (size_t fi = 0; fi < files.size(); ++fi) {
    std::vector<const HeaderTensor*> sorted;
    for (const auto& t : files[fi].tensors) sorted.push_back(&t);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
    for (const HeaderTensor* t : sorted) {
      bool ours = t->name == "lm_head.weight" ||
                  (t->name.starts_with(plan.prefix) && t->name.size() > plan.prefix.size() &&
                   t->name[plan.prefix.size()] == '.');
      if (ours && t->dtype != "BF16" && t->dtype != "F32") {
        return std::unexpected(E{E::UnsupportedDtype{t->name, t->dtype}});
      }
      auto g = group_of(t->name, plan.prefix, layers);
      if (!g) {
        ++plan.left_out;
        plan.left_out_bytes += t->end - t->begin;
        continue;
      }
      auto p = planned(*t, files[fi], fi);
      if (!p) return std::unexpected(p.error());
      if (!owner.emplace(t->name, fi).second) return std::unexpected(E{E::TwoFiles{t->name}});
      plan.planned_bytes += t->end - t->begin;
      groups[*g].emplace(t->name, std::move(*p));
    }
  }
  for (auto& g : groups) {
    PlanGroup out;
    for (auto& [name, p] : g) {  // std::map: byte order
      out.names.push_back(name);
      out.layouts.push_back(std::move(p.layout));
      out.sites.push_back(p.site);
    }
    plan.groups.push_back(std::move(out));
  }
  return plan;
}

std::expected<TowerPlan, SourcePlanError> plan_tower(std::span<const FileHeader> files,
                                                     std::string_view tower_prefix) {
  std::vector<std::pair<const HeaderTensor*, size_t>> picked;
  for (size_t fi = 0; fi < files.size(); ++fi) {
    for (const auto& t : files[fi].tensors) {
      if (t.name.size() > tower_prefix.size() && t.name.starts_with(tower_prefix) &&
          t.name[tower_prefix.size()] == '.') {
        picked.emplace_back(&t, fi);
      }
    }
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [](const auto& a, const auto& b) { return a.first->name < b.first->name; });
  TowerPlan out;
  for (size_t i = 0; i < picked.size(); ++i) {
    const HeaderTensor& t = *picked[i].first;
    if (i > 0 && picked[i - 1].first->name == t.name)
      return std::unexpected(E{E::TwoFiles{t.name}});
    if (t.dtype != "BF16") return std::unexpected(E{E::UnsupportedDtype{t.name, t.dtype}});
    auto p = planned(t, files[picked[i].second], picked[i].second);
    if (!p) return std::unexpected(p.error());
    out.layouts.push_back(std::move(p->layout));
    out.sites.push_back(p->site);
  }
  return out;
}

}  // namespace quorvane::backend
