// Host layers of the media towers: the transformer EncoderLayer loaded from
// a tower shard block, the average pools that shrink encoder outputs to
// soft tokens, and the named-tensor view of a shard block they read.
//
// ShardBlock stands for one decoded shard block (its named tensors); the
// tensor-artifact area owns the decoder, and a decoded block converts to
// this view by listing its tensors.
//
//   auto layer = EncoderLayer::from_params(block, 1152, 4304, 1e-6f);
//   if (!layer) return std::unexpected(layer.error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cpu/linear.h"
#include "backend/cpu/normalization.h"
#include "backend/error/backend_error.h"

namespace quorvane::backend::cpu {

enum class PayloadKind : uint8_t { kDense, kQuantized, kRaw };

struct ShardTensor {
  std::string name;
  std::vector<uint32_t> shape;
  PayloadKind payload = PayloadKind::kDense;
  std::vector<float> data;  // the values of a dense payload
};

struct ShardBlock {
  std::vector<ShardTensor> tensors;

  // The first tensor of exactly that name, or Io "shard block missing
  // tensor `{name}` (has: {names})".
  std::expected<const ShardTensor*, BackendError> require(std::string_view name) const;
  // Its dense values, or Io "tensor `{name}` requires dense f32, got {raw |
  // quantized} payload".
  std::expected<const std::vector<float>*, BackendError> dense(std::string_view name) const;
};

namespace encoder {
// A Linear in -> out whose weight and bias are the tensors prefix.w and
// prefix.b, copied unchanged ([in][out]); their lengths are not compared.
std::expected<Linear, BackendError> linear_from(const ShardBlock& params, std::string_view prefix,
                                                size_t in, size_t out);
// LayerNorm::with_eps(dim, eps) with prefix.gamma and prefix.beta.
std::expected<LayerNorm, BackendError> layernorm_from(const ShardBlock& params,
                                                      std::string_view prefix, size_t dim,
                                                      float eps);
}  // namespace encoder

struct EncoderLayer {
  LayerNorm ln1;
  Linear attn_q, attn_k, attn_v, attn_out;  // dim -> dim, with bias
  LayerNorm ln2;
  Linear mlp_fc1;  // dim -> hidden
  Linear mlp_fc2;  // hidden -> dim

  // Loads ln1, attn.{q,k,v,out}, ln2, mlp.fc1, mlp.fc2 in that order; the
  // first failure is returned.
  static std::expected<EncoderLayer, BackendError> from_params(const ShardBlock& params, size_t dim,
                                                               size_t hidden, float eps);
};

struct AvgPool1d {
  uint64_t kernel = 0, channels = 0, length = 0;
  // The kernel must divide the length (a zero kernel only with length 0).
  static std::expected<AvgPool1d, BackendError> make(uint64_t kernel, uint64_t channels,
                                                     uint64_t length);
};

struct AvgPool2d {
  uint64_t kernel = 0, channels = 0, height = 0, width = 0;
  // The kernel must divide both sides (a zero kernel only when both are 0).
  static std::expected<AvgPool2d, BackendError> make(uint64_t kernel, uint64_t channels,
                                                     uint64_t height, uint64_t width);
};

}  // namespace quorvane::backend::cpu
