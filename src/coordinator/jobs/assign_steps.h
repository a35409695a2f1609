// The self-contained steps of a job's start: sending each placed node its
// MeshAssign, clamping the sequence length, stamping the checkpoint gateway
// and its scoped tokens, the column-space compression setting, the default
// data assignment and sealing the job's data key to each placed node.
// Everything here runs under the coordinator's state lock and never waits.
//
//   stamp_checkpoint_gateway(config, job, pairs);
//   seal_shard_keys(state_keypair, registry, dek, pairs);
//   send_assigns(registry, std::move(pairs));
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/options/config.h"
#include "coordinator/registry/registry.h"
#include "crypto/dek.h"
#include "crypto/keypair.h"
#include "protocol/mesh_assign.h"

namespace spdlog {
class logger;
}

namespace quorvane::coordinator::jobs {

using AssignPairs = std::vector<std::pair<protocol::NodeId, protocol::MeshAssign>>;

// The log target of job assembly: the process's default logger at each call.
spdlog::logger& jobs_log();

// Offers each pair's MeshAssign on its node's control lane, in list order. A
// node without a queue is skipped silently; a refused offer logs a warning
// and the loop goes on. Nothing is retried.
void send_assigns(const Registry& registry, AssignPairs pairs);

// The sequence length to use: the request, clamped to `max_seq_len` (with a
// warning); no request gives `max_seq_len`.
uint32_t clamp_seq_len(std::optional<uint32_t> requested, uint32_t max_seq_len,
                       const protocol::JobId& job);

struct Gateway {
  std::string url;
  std::optional<std::string> token;  // the job token
};

// The configured gateway URL with the job token (when a gateway token is set).
std::optional<Gateway> gateway_for(const CoordinatorConfig& config, const protocol::JobId& job);

// The policy with the gateway URL and job token, when a gateway is configured
// and the policy names a store prefix; otherwise unchanged.
protocol::CheckpointPolicy advertise_gateway(protocol::CheckpointPolicy policy,
                                             const CoordinatorConfig& config,
                                             const protocol::JobId& job);

// "{stage}.{generation}.{digest}" of the job's lane scope.
std::string lane_token(const SecretText& gateway_token, const protocol::JobId& job, uint32_t stage,
                       uint64_t generation);

// Stamps every assignment's checkpoint policy with the gateway and the scoped
// tokens its stage needs (serving-source stages get lane tokens).
void stamp_checkpoint_gateway(const CoordinatorConfig& config, const protocol::JobId& job,
                              AssignPairs& pairs);

// Column-space compression with the configured rank clamped into 1..=hidden_dim.
protocol::CompressionConfig column_space_compression(std::optional<uint32_t> configured_rank,
                                                     uint32_t hidden_dim);

// The synthetic corpus used when the job names no data assignment.
protocol::DataAssignment default_data_assignment(std::string shard_uri, uint32_t batch,
                                                 uint32_t seq_len,
                                                 std::optional<std::string> val_shard_uri);

// One stage of a QLoRA job over a served model: the stage's serving source,
// chunk token and sizing as its assignment carries them.
struct QloraStage {
  protocol::ServingSourceIdentity source;
  std::optional<std::string> chunk_token;
  uint64_t declared_budget_bytes = 0;
  uint64_t declared_device_bytes = 0;
  std::optional<protocol::SizedStep> sized_step;
  uint64_t served = 0;
  uint64_t failed = 0;
};

// One QloraStage per stage index, from the first pair of that index whose
// stage has a serving source; a stage without one refuses the start with
// "a stage of QLoRA job {} has no lane over the source".
std::expected<std::shared_ptr<const std::vector<QloraStage>>, std::string> qlora_stage_list(
    const protocol::JobId& job, uint32_t num_stages, const AssignPairs& pairs);

// Boxes the job's data key for each placed node's key-exchange key (from its
// join offer) into the assignment's shard key. A node that left or whose key
// cannot be boxed fails the whole step with the node's id text.
std::expected<void, std::string> seal_shard_keys(const crypto::Keypair& coordinator,
                                                 const Registry& registry, const crypto::Dek& dek,
                                                 AssignPairs& pairs);

}  // namespace quorvane::coordinator::jobs
