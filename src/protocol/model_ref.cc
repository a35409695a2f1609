#include "protocol/model_ref.h"

namespace quorvane::protocol {

ModelRef ModelRef::m0_toy() {
  ModelRef m;
  m.arch_hash = "toy-2block-v0";
  m.init_seed = 1337;
  m.weights_hash = "zero";
  m.num_blocks = 2;
  m.hidden_dim = 16;
  return m;
}

std::vector<std::string> baseline_kernels() {
  return {"matmul",         "softmax",       "embedding",
          "layer_norm",     "rms_norm",      "gelu",
          "silu",           "rope",          "mla",
          "moe_router",     "causal_conv1d", "gated_delta_rule",
          "attention_sink", "sliding_window"};
}

}  // namespace quorvane::protocol
