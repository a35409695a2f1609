#include "backend/cpu/encoder.h"

#include <fmt/format.h>

namespace quorvane::backend::cpu {

std::expected<const ShardTensor*, BackendError> ShardBlock::require(std::string_view name) const {
  for (const auto& t : tensors)
    if (t.name == name) return &t;
  std::string names;
  for (const auto& t : tensors) {
    if (!names.empty()) names += ", ";
    names += t.name;
  }
  return std::unexpected(
      BackendError::io(fmt::format("shard block missing tensor `{}` (has: {})", name, names)));
}

std::expected<const std::vector<float>*, BackendError> ShardBlock::dense(
    std::string_view name) const {
  auto t = require(name);
  if (!t) return std::unexpected(t.error());
  if ((*t)->payload != PayloadKind::kDense) {
    return std::unexpected(
        BackendError::io(fmt::format("tensor `{}` requires dense f32, got {} payload", name,
                                     (*t)->payload == PayloadKind::kRaw ? "raw" : "quantized")));
  }
  return &(*t)->data;
}

namespace encoder {

std::expected<Linear, BackendError> linear_from(const ShardBlock& params, std::string_view prefix,
                                                size_t in, size_t out) {
  auto w = params.dense(std::string(prefix) + ".w");
  if (!w) return std::unexpected(w.error());
  auto b = params.dense(std::string(prefix) + ".b");
  if (!b) return std::unexpected(b.error());
  Linear l = Linear::init(0, in, out);
  l.weight = **w;
  l.bias = **b;
  return l;
}

std::expected<LayerNorm, BackendError> layernorm_from(const ShardBlock& params,
                                                      std::string_view prefix, size_t dim,
                                                      float eps) {
  auto g = params.dense(std::string(prefix) + ".gamma");
  if (!g) return std::unexpected(g.error());
  auto b = params.dense(std::string(prefix) + ".beta");
  if (!b) return std::unexpected(b.error());
  LayerNorm n = LayerNorm::with_eps(dim, eps);
  n.gamma = **g;
  n.beta = **b;
  return n;
}

}  // namespace encoder

std::expected<EncoderLayer, BackendError> EncoderLayer::from_params(const ShardBlock& params,
                                                                    size_t dim, size_t hidden,
                                                                    float eps) {
  EncoderLayer l;
  auto ln1 = encoder::layernorm_from(params, "ln1", dim, eps);
  if (!ln1) return std::unexpected(ln1.error());
  l.ln1 = std::move(*ln1);
  struct Proj {
    const char* prefix;
    Linear* into;
    size_t in, out;
  };
  for (const Proj& p :
       {Proj{"attn.q", &l.attn_q, dim, dim}, Proj{"attn.k", &l.attn_k, dim, dim},
        Proj{"attn.v", &l.attn_v, dim, dim}, Proj{"attn.out", &l.attn_out, dim, dim}}) {
    auto lin = encoder::linear_from(params, p.prefix, p.in, p.out);
    if (!lin) return std::unexpected(lin.error());
    *p.into = std::move(*lin);
  }
  auto ln2 = encoder::layernorm_from(params, "ln2", dim, eps);
  if (!ln2) return std::unexpected(ln2.error());
  l.ln2 = std::move(*ln2);
  auto fc1 = encoder::linear_from(params, "mlp.fc1", dim, hidden);
  if (!fc1) return std::unexpected(fc1.error());
  l.mlp_fc1 = std::move(*fc1);
  auto fc2 = encoder::linear_from(params, "mlp.fc2", hidden, dim);
  if (!fc2) return std::unexpected(fc2.error());
  l.mlp_fc2 = std::move(*fc2);
  return l;
}

std::expected<AvgPool1d, BackendError> AvgPool1d::make(uint64_t kernel, uint64_t channels,
                                                       uint64_t length) {
  const bool ok = kernel == 0 ? length == 0 : length % kernel == 0;
  if (!ok) {
    return std::unexpected(BackendError::io(
        fmt::format("AvgPool1d: T {} not divisible by kernel {}", length, kernel)));
  }
  return AvgPool1d{kernel, channels, length};
}

std::expected<AvgPool2d, BackendError> AvgPool2d::make(uint64_t kernel, uint64_t channels,
                                                       uint64_t height, uint64_t width) {
  const bool ok =
      kernel == 0 ? (height == 0 && width == 0) : (height % kernel == 0 && width % kernel == 0);
  if (!ok) {
    return std::unexpected(BackendError::io(
        fmt::format("AvgPool2d: {}x{} not divisible by kernel {}", height, width, kernel)));
  }
  return AvgPool2d{kernel, channels, height, width};
}

}  // namespace quorvane::backend::cpu
