// JobSpec: what placement is asked to place (the model, its serving
// settings, P stages × R replicas, the job kind and its trust and lane
// flags), and `Candidate`, one eligible registered node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coordinator/registry/registered_node.h"
#include "protocol/inference_config.h"
#include "protocol/kernel_execution.h"
#include "protocol/model_ref.h"
#include "protocol/optimizer_config.h"
#include "protocol/signed_attestation.h"

namespace quorvane::coordinator::placement {

enum class JobKind : uint8_t { kTrain, kInfer };

struct JobSpec {
  protocol::ModelRef model;
  protocol::InferenceConfig inference;
  protocol::OptimizerConfig optimizer;
  protocol::KernelExecutionConfig kernel_execution;
  uint32_t stages = 1;    // P
  uint32_t replicas = 1;  // R
  JobKind kind = JobKind::kInfer;
  protocol::TrustLevel min_trust = protocol::TrustLevel::kNone;
  bool is_private = false;
  bool restricted = true;  // false only on the open research lane
  bool mixed_perf_classes = false;
  // Seed of the synthetic data stream each stage reads (offset per slot).
  uint64_t data_seed = 0;
};

// An eligible node as placement sees it; the registry owns the record.
struct Candidate {
  protocol::NodeId id;
  const RegisteredNode* node = nullptr;
};

}  // namespace quorvane::coordinator::placement
