#include "backend/components/nvfp4.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>

namespace quorvane::backend::components {

namespace {

std::optional<size_t> find(const std::vector<NamedTensor>& tensors, const std::string& name) {
  for (size_t i = 0; i < tensors.size(); ++i)
    if (tensors[i].name == name) return i;
  return std::nullopt;
}

NamedTensor take_at(std::vector<NamedTensor>& tensors, size_t i) {
  NamedTensor t = std::move(tensors[i]);
  if (i + 1 != tensors.size()) tensors[i] = std::move(tensors.back());
  tensors.pop_back();
  return t;
}

BackendError io(std::string text) { return BackendError::io("streamed serve load: " + text); }

std::string shape_text(const std::vector<uint32_t>& s) {
  return fmt::format("[{}]", fmt::join(s, ", "));
}

}  // namespace

Nvfp4Result take_nvfp4_bank_named(std::vector<NamedTensor>& tensors, std::string_view prefix) {
  const std::string codes_name = std::string(prefix) + ".codes";
  const std::string scales_name = std::string(prefix) + ".scales";
  auto ci = find(tensors, codes_name);
  if (!ci) return std::optional<Nvfp4Bank>{};
  if (!find(tensors, scales_name)) {
    return std::unexpected(io(fmt::format("`{}` has no scales", codes_name)));
  }
  NamedTensor codes = take_at(tensors, *ci);
  NamedTensor scales = take_at(tensors, *find(tensors, scales_name));
  const auto* cr = std::get_if<RawBlob>(&codes.payload);
  const auto* sr = std::get_if<RawBlob>(&scales.payload);
  if (!cr || !sr) {
    return std::unexpected(io(fmt::format("`{}` is not raw", !cr ? codes_name : scales_name)));
  }
  if (cr->dtype != RawDtype::kU32 || sr->dtype != RawDtype::kU8) {
    return std::unexpected(io(fmt::format("`{}` NVFP4 needs U32 codes/U8 scales", prefix)));
  }
  if (codes.shape.size() != 3 || scales.shape.size() != 3) {
    return std::unexpected(io(fmt::format("`{}` NVFP4 banks must be rank 3", prefix)));
  }
  const auto& c = codes.shape;
  const auto& s = scales.shape;
  if (c[2] == 0 || c[2] % 2 != 0 || s[0] != c[0] || s[1] != c[1] || s[2] != c[2] / 2) {
    return std::unexpected(io(fmt::format("`{}` NVFP4 codes {} disagree with scales {}", prefix,
                                          shape_text(c), shape_text(s))));
  }
  // The byte counts must hold the shapes they claim: a short blob would make
  // the device read past the bank.
  const uint64_t words = uint64_t{c[0]} * c[1] * c[2];
  const uint64_t scale_bytes = uint64_t{s[0]} * s[1] * s[2];
  auto cb = cr->bytes.as_slice();
  auto sb = sr->bytes.as_slice();
  if (cb.size() / 4 != words || sb.size() != scale_bytes) {
    return std::unexpected(
        io(fmt::format("`{}` NVFP4 payload of {} code bytes and {} scale bytes does not fit codes "
                       "{} and scales {}",
                       prefix, cb.size(), sb.size(), shape_text(c), shape_text(s))));
  }
  Nvfp4Bank bank;
  bank.codes.resize(cb.size() / 4);
  for (size_t i = 0; i < bank.codes.size(); ++i) {
    bank.codes[i] = uint32_t{cb[4 * i]} | (uint32_t{cb[4 * i + 1]} << 8) |
                    (uint32_t{cb[4 * i + 2]} << 16) | (uint32_t{cb[4 * i + 3]} << 24);
  }
  bank.scales.assign(sb.begin(), sb.end());
  bank.n = c[0];
  bank.rows = c[1];
  bank.cols = size_t{8} * c[2];
  return std::optional<Nvfp4Bank>{std::move(bank)};
}

Nvfp4Result take_nvfp4_bank(std::vector<NamedTensor>& tensors, std::string_view name) {
  return take_nvfp4_bank_named(tensors, fmt::format("mlp.nvfp4.{}", name));
}

std::expected<std::optional<Nvfp4Experts>, BackendError> take_nvfp4_moe(
    std::vector<NamedTensor>& tensors) {
  auto gate = take_nvfp4_bank(tensors, "gate");
  if (!gate) return std::unexpected(gate.error());
  if (!*gate) return std::optional<Nvfp4Experts>{};
  auto up = take_nvfp4_bank(tensors, "up");
  if (!up) return std::unexpected(up.error());
  if (!*up) return std::unexpected(io("NVFP4 gate bank has no up bank"));
  auto down = take_nvfp4_bank(tensors, "down");
  if (!down) return std::unexpected(down.error());
  if (!*down) return std::unexpected(io("NVFP4 gate bank has no down bank"));
  Nvfp4Experts set{std::move(**gate), std::move(**up), std::move(**down), {}, {}, {}};
  auto sg = take_nvfp4_bank(tensors, "shared_gate");
  if (!sg) return std::unexpected(sg.error());
  if (!*sg) return std::optional<Nvfp4Experts>{std::move(set)};
  auto su = take_nvfp4_bank(tensors, "shared_up");
  if (!su) return std::unexpected(su.error());
  if (!*su) return std::unexpected(io("shared NVFP4 gate has no up bank"));
  auto sd = take_nvfp4_bank(tensors, "shared_down");
  if (!sd) return std::unexpected(sd.error());
  if (!*sd) return std::unexpected(io("shared NVFP4 gate has no down bank"));
  set.shared_gate = std::move(*sg);
  set.shared_up = std::move(*su);
  set.shared_down = std::move(*sd);
  return std::optional<Nvfp4Experts>{std::move(set)};
}

}  // namespace quorvane::backend::components
