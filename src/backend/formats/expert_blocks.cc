#include "backend/formats/expert_blocks.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "backend/formats/quant.h"

namespace quorvane::backend {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string dims(const std::vector<uint64_t>& d) { return fmt::format("[{}]", fmt::join(d, ", ")); }

// Reads `stored`, which must be exactly [rows, cols].
std::expected<StoredTensor, ImportError> read_matrix(const TensorSource& source,
                                                     std::string_view stored, uint64_t rows,
                                                     uint64_t cols) {
  auto t = source.read_f32(stored);
  if (!t) return std::unexpected(t.error());
  std::vector<uint64_t> want = {rows, cols};
  if (t->shape != want) {
    return std::unexpected(ImportError{ImportError::BadShape{std::string(stored), t->shape, want}});
  }
  if (t->values.size() != rows * cols) {
    return std::unexpected(ImportError{ImportError::SafeTensors{fmt::format(
        "tensor `{}` holds {} values for shape {}", stored, t->values.size(), dims(t->shape))}});
  }
  return t;
}

std::vector<float> transpose(const std::vector<float>& v, uint64_t rows, uint64_t cols) {
  std::vector<float> out(v.size());
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t j = 0; j < cols; ++j) out[j * rows + i] = v[i * cols + j];
  }
  return out;
}

void push_bias(BlockParams& block, std::string_view base, uint64_t rows) {
  block.tensors.push_back(NamedTensor::make(
      fmt::format("{}.b", base), {static_cast<uint32_t>(rows)}, std::vector<float>(rows, 0.0f)));
}

}  // namespace

std::string ImportError::message() const {
  return std::visit(Overloaded{
                        [](const MissingTensor& v) {
                          return fmt::format("missing tensor `{}` in safetensors", v.name);
                        },
                        [](const BadDtype& v) {
                          return fmt::format("unsupported dtype {} for tensor `{}`", v.dtype,
                                             v.name);
                        },
                        [](const BadShape& v) {
                          return fmt::format("tensor `{}` has shape {}, expected {}", v.name,
                                             dims(v.shape), dims(v.expected));
                        },
                        [](const SafeTensors& v) { return fmt::format("safetensors: {}", v.text); },
                    },
                    value);
}

bool import_dense_bf16_from_env() {
  const char* v = std::getenv("QUORVANE_IMPORT_DENSE_BF16");
  return v && std::string_view(v) == "1";
}

std::expected<void, ImportError> push_linear(BlockParams& block, std::string_view base,
                                             const TensorSource& source, std::string_view stored,
                                             uint64_t rows, uint64_t cols, bool dense_bf16) {
  auto t = read_matrix(source, stored, rows, cols);
  if (!t) return std::unexpected(t.error());
  auto w = transpose(t->values, rows, cols);
  std::vector<uint32_t> shape = {static_cast<uint32_t>(cols), static_cast<uint32_t>(rows)};
  std::string name = fmt::format("{}.w", base);
  if (dense_bf16) {
    block.tensors.push_back(
        NamedTensor{std::move(name), std::move(shape),
                    QuantBlob{Bytes(quant::quantize(QuantScheme::kBf16, w)),
                              static_cast<uint32_t>(rows * cols), QuantScheme::kBf16}});
  } else {
    block.tensors.push_back(NamedTensor{std::move(name), std::move(shape), std::move(w)});
  }
  push_bias(block, base, rows);
  return {};
}

std::expected<void, ImportError> push_linear_quant(BlockParams& block, std::string_view base,
                                                   const TensorSource& source,
                                                   std::string_view stored, uint64_t rows,
                                                   uint64_t cols, QuantScheme scheme) {
  auto t = read_matrix(source, stored, rows, cols);
  if (!t) return std::unexpected(t.error());
  uint64_t per = quant_block_values(scheme);
  uint64_t n = rows * cols;
  if (cols % per == 0 && n % per == 0 && n <= 0xFFFFFFFFull) {
    // Importance of a value: the sum over all rows of the squares of its column.
    std::vector<float> col_energy(cols, 0.0f);
    for (uint64_t i = 0; i < rows; ++i) {
      for (uint64_t j = 0; j < cols; ++j) {
        float v = t->values[i * cols + j];
        col_energy[j] += v * v;
      }
    }
    std::vector<float> importance(n);
    for (uint64_t i = 0; i < rows; ++i) {
      std::copy(col_energy.begin(), col_energy.end(), importance.begin() + i * cols);
    }
    auto bytes = quant::quantize(scheme, t->values, std::span<const float>(importance));
    block.tensors.push_back(
        NamedTensor{fmt::format("{}.w", base),
                    {static_cast<uint32_t>(rows), static_cast<uint32_t>(cols)},
                    QuantBlob{Bytes(std::move(bytes)), static_cast<uint32_t>(n), scheme}});
  } else {
    block.tensors.push_back(NamedTensor{fmt::format("{}.w", base),
                                        {static_cast<uint32_t>(cols), static_cast<uint32_t>(rows)},
                                        transpose(t->values, rows, cols)});
  }
  push_bias(block, base, rows);
  return {};
}

std::string expert_tensor_name(const ExpertLayer& layer, uint64_t expert, int k) {
  if (layer.embed_naming) {
    return fmt::format("layers.{}.ffn.experts.{}.w{}.weight", layer.layer, expert, k);
  }
  return fmt::format("model.layers.{}.mlp.experts.{}.w{}.weight", layer.layer, expert, k);
}

namespace {

std::expected<BlockParams, ImportError> build_expert(const ExpertLayer& layer, uint64_t e,
                                                     const TensorSource& source) {
  struct Proj {
    const char* word;
    int k;
    uint64_t rows, cols;
    QuantScheme scheme;
  };
  const Proj projs[] = {
      {"gate", 1, layer.inner, layer.hidden, QuantScheme::kIq2Xxs},
      {"up", 3, layer.inner, layer.hidden, QuantScheme::kIq2Xxs},
      {"down", 2, layer.hidden, layer.inner, QuantScheme::kQ2K},
  };
  BlockParams block;
  for (const auto& p : projs) {
    std::string base = fmt::format("mlp.experts.{}.{}", e, p.word);
    std::string stored = expert_tensor_name(layer, e, p.k);
    auto ok = layer.quantize
                  ? push_linear_quant(block, base, source, stored, p.rows, p.cols, p.scheme)
                  : push_linear(block, base, source, stored, p.rows, p.cols, layer.dense_bf16);
    if (!ok) return std::unexpected(ok.error());
  }
  return block;
}

}  // namespace

std::expected<std::vector<BlockParams>, ImportError> build_expert_blocks(
    const ExpertLayer& layer, const TensorSource& source) {
  std::vector<std::optional<BlockParams>> built(layer.experts);
  std::atomic<bool> stop{false};
  // The error slot: the first failing task to claim it stores its error; a
  // failing task never waits (a strong compare-exchange cannot fail
  // spuriously, unlike a mutex's try_lock, so some error is always kept).
  std::atomic<bool> claimed{false};
  std::optional<ImportError> slot;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, layer.experts),
                    [&](const tbb::blocked_range<uint64_t>& r) {
                      if (stop.load(std::memory_order_relaxed)) return;
                      for (uint64_t e = r.begin(); e != r.end(); ++e) {
                        auto block = build_expert(layer, e, source);
                        if (!block) {
                          bool expected = false;
                          if (claimed.compare_exchange_strong(expected, true)) {
                            slot = std::move(block.error());
                          }
                          stop.store(true, std::memory_order_relaxed);
                          return;
                        }
                        if (stop.load(std::memory_order_relaxed)) return;  // dropped
                        built[e] = std::move(*block);
                      }
                    });
  if (slot) return std::unexpected(std::move(*slot));
  std::vector<BlockParams> out;
  out.reserve(built.size());
  for (auto& b : built) out.push_back(std::move(*b));
  return out;
}

}  // namespace quorvane::backend
