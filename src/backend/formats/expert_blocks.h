// Building the routed-expert blocks of a large mixture-of-experts layer at
// model import: one BlockParams per expert with its gate, up and down
// projections as linear layers (weight ".w" then zero bias ".b"), quantised
// to Iq2Xxs (gate, up) and Q2K (down) when the expert quantisation switch is
// on. Experts are built in parallel on the oneTBB pool; the result is every
// block in expert order, or one ImportError for the whole layer.
//
//   ExpertLayer layer{.layer = 7, .experts = 64, .hidden = 4096, .inner = 2048,
//                     .embed_naming = true, .quantize = true};
//   auto blocks = build_expert_blocks(layer, safetensors);
//
// The tensor reader and ImportError here are the least this needs of model
// import: a read-only, thread-safe source of stored tensors as f32.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/formats/quant_scheme.h"
#include "backend/formats/shard_records.h"

namespace quorvane::backend {

// The error of model import, with the texts the expert builders can return.
struct ImportError {
  struct MissingTensor {
    std::string name;
  };
  struct BadDtype {
    std::string dtype;
    std::string name;
  };
  struct BadShape {
    std::string name;
    std::vector<uint64_t> shape;
    std::vector<uint64_t> expected;
  };
  struct SafeTensors {
    std::string text;
  };
  std::variant<MissingTensor, BadDtype, BadShape, SafeTensors> value;

  // "missing tensor `x` in safetensors", "unsupported dtype I8 for tensor `x`",
  // "tensor `x` has shape [2, 3], expected [3, 2]", "safetensors: ...".
  std::string message() const;
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
};

// A stored tensor read as single precision, row-major.
struct StoredTensor {
  std::vector<uint64_t> shape;
  std::vector<float> values;
};

// The model's safetensors files, read only; any number of threads may read
// at once.
class TensorSource {
 public:
  virtual ~TensorSource() = default;
  // MissingTensor, BadDtype or SafeTensors on failure.
  virtual std::expected<StoredTensor, ImportError> read_f32(std::string_view name) const = 0;
};

// True when QUORVANE_IMPORT_DENSE_BF16 is exactly "1".
bool import_dense_bf16_from_env();

// Reads `stored` as [rows, cols] and appends "<base>.w" (the transpose,
// [cols, rows], Dense, or Bf16 when `dense_bf16`) and "<base>.b" (rows zeros).
// On failure the block is unchanged.
std::expected<void, ImportError> push_linear(BlockParams& block, std::string_view base,
                                             const TensorSource& source, std::string_view stored,
                                             uint64_t rows, uint64_t cols, bool dense_bf16);

// As push_linear, but quantises the stored row-major values under `scheme`
// (shape [rows, cols], importance = each column's sum of squares) when cols
// and rows x cols are whole blocks; otherwise the Dense transpose.
std::expected<void, ImportError> push_linear_quant(BlockParams& block, std::string_view base,
                                                   const TensorSource& source,
                                                   std::string_view stored, uint64_t rows,
                                                   uint64_t cols, QuantScheme scheme);

struct ExpertLayer {
  uint64_t layer = 0;         // L
  uint64_t experts = 0;       // E; 0 when the layer has no `moe` entry
  uint64_t hidden = 0;        // H
  uint64_t inner = 0;         // I
  bool embed_naming = false;  // the checkpoint holds "embed.weight"
  bool quantize = false;      // the expert quantisation switch
  bool dense_bf16 = false;    // QUORVANE_IMPORT_DENSE_BF16 (switch off only)
};

// The stored name of projection k (1 gate, 3 up, 2 down) of expert e.
std::string expert_tensor_name(const ExpertLayer& layer, uint64_t expert, int k);

// Every expert's block in expert order, or the first error recorded.
std::expected<std::vector<BlockParams>, ImportError> build_expert_blocks(
    const ExpertLayer& layer, const TensorSource& source);

}  // namespace quorvane::backend
