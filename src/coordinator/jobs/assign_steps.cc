#include "coordinator/jobs/assign_steps.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "crypto/box.h"
#include "crypto/scoped_token.h"
#include "protocol/train_msg.h"

namespace quorvane::coordinator::jobs {

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string job_token(const SecretText& secret, const protocol::JobId& job) {
  return crypto::derive_scoped_token(bytes_of(secret.expose()), bytes_of(job.to_string()));
}

}  // namespace

spdlog::logger& jobs_log() { return *spdlog::default_logger_raw(); }

void send_assigns(const Registry& registry, AssignPairs pairs) {
  for (auto& [node, assign] : pairs) {
    const RegisteredNode* n = registry.get(node);
    if (n == nullptr) continue;  // the node left
    auto sent = n->tx.try_send(protocol::TrainMsg{protocol::msg::MeshAssign{std::move(assign)}});
    if (!sent) {
      jobs_log().warn("MeshAssign send failed (channel closed or full) node={}", node.to_string());
    }
  }
}

uint32_t clamp_seq_len(std::optional<uint32_t> requested, uint32_t max_seq_len,
                       const protocol::JobId& job) {
  if (!requested) return max_seq_len;
  if (*requested <= max_seq_len) return *requested;
  jobs_log().warn(
      "requested seq_len exceeds the arch context window — clamping job={} requested={} "
      "max_seq_len={}",
      job.to_string(), *requested, max_seq_len);
  return max_seq_len;
}

std::optional<Gateway> gateway_for(const CoordinatorConfig& config, const protocol::JobId& job) {
  if (!config.checkpoint_gateway_url) return std::nullopt;
  Gateway g{*config.checkpoint_gateway_url, std::nullopt};
  if (config.checkpoint_gateway_token) g.token = job_token(*config.checkpoint_gateway_token, job);
  return g;
}

protocol::CheckpointPolicy advertise_gateway(protocol::CheckpointPolicy policy,
                                             const CoordinatorConfig& config,
                                             const protocol::JobId& job) {
  auto g = gateway_for(config, job);
  if (!g || !policy.store_uri_prefix) return policy;
  policy.gateway_url = std::move(g->url);
  policy.gateway_token = std::move(g->token);
  return policy;
}

std::string lane_token(const SecretText& gateway_token, const protocol::JobId& job, uint32_t stage,
                       uint64_t generation) {
  const std::string scope = fmt::format("{}/stage/{}/gen/{}", job.to_string(), stage, generation);
  return fmt::format(
      "{}.{}.{}", stage, generation,
      crypto::derive_scoped_token(bytes_of(gateway_token.expose()), bytes_of(scope)));
}

void stamp_checkpoint_gateway(const CoordinatorConfig& config, const protocol::JobId& job,
                              AssignPairs& pairs) {
  auto g = gateway_for(config, job);
  if (!g) return;
  for (auto& [node, assign] : pairs) {
    const auto& stage = assign.stage;
    std::optional<std::string> lane;
    if (stage.serving_source && config.checkpoint_gateway_token) {
      lane = lane_token(*config.checkpoint_gateway_token, job, stage.stage_index, 0);
    }
    if (!stage.serving_source) {
      assign.checkpoint = advertise_gateway(std::move(assign.checkpoint), config, job);
    } else if (!assign.model.lora) {
      assign.checkpoint.gateway_url = g->url;
      assign.checkpoint.gateway_token = std::move(lane);
    } else {
      assign.checkpoint = advertise_gateway(std::move(assign.checkpoint), config, job);
      assign.checkpoint.chunk_token = std::move(lane);
    }
  }
}

protocol::CompressionConfig column_space_compression(std::optional<uint32_t> configured_rank,
                                                     uint32_t hidden_dim) {
  const uint32_t dim = std::max<uint32_t>(hidden_dim, 1);
  protocol::CompressionConfig c;
  c.codec = protocol::CompressionCodec::kColumnSpaceV1;
  c.rank = configured_rank ? std::clamp<uint32_t>(*configured_rank, 1, dim) : dim;
  c.dtype = protocol::TensorDtype::kFp32;
  c.seed = 0xC0FFEE;
  return c;
}

protocol::DataAssignment default_data_assignment(std::string shard_uri, uint32_t batch,
                                                 uint32_t seq_len,
                                                 std::optional<std::string> val_shard_uri) {
  protocol::DataCorpus c;
  c.shard_uri = std::move(shard_uri);
  c.shard_range = {0, uint64_t{batch} * uint64_t{seq_len} * 1024};
  c.content_hash = "synthetic";
  c.batch = batch;
  c.seq_len = seq_len;
  c.val_shard_uri = std::move(val_shard_uri);
  return protocol::DataAssignment{std::move(c)};
}

std::expected<std::shared_ptr<const std::vector<QloraStage>>, std::string> qlora_stage_list(
    const protocol::JobId& job, uint32_t num_stages, const AssignPairs& pairs) {
  std::vector<std::optional<QloraStage>> found(num_stages);
  for (const auto& [node, assign] : pairs) {
    const auto& st = assign.stage;
    if (st.stage_index >= num_stages || !st.serving_source || found[st.stage_index]) continue;
    found[st.stage_index] = QloraStage{*st.serving_source,
                                       assign.checkpoint.chunk_token,
                                       st.declared_budget_bytes,
                                       st.declared_device_bytes,
                                       st.sized_step,
                                       0,
                                       0};
  }
  auto out = std::make_shared<std::vector<QloraStage>>();
  out->reserve(num_stages);
  for (auto& f : found) {
    if (!f)
      return std::unexpected(
          fmt::format("a stage of QLoRA job {} has no lane over the source", job.to_string()));
    out->push_back(std::move(*f));
  }
  return out;
}

std::expected<void, std::string> seal_shard_keys(const crypto::Keypair& coordinator,
                                                 const Registry& registry, const crypto::Dek& dek,
                                                 AssignPairs& pairs) {
  for (auto& [node, assign] : pairs) {
    const RegisteredNode* n = registry.get(node);
    if (n == nullptr) {
      return std::unexpected(
          fmt::format("node {} left before its data key was sealed", node.to_string()));
    }
    auto wrapped = crypto::wrap_dek_for(coordinator, n->offer.x25519_pubkey, dek);
    if (!wrapped) {
      return std::unexpected(fmt::format("sealing the data key for node {}: {}", node.to_string(),
                                         wrapped.error().message()));
    }
    protocol::ShardKeySubmitter s;
    s.sender_pubkey = wrapped->sender_public;
    s.nonce = wrapped->nonce;
    s.wrapped_key = std::move(wrapped->wrapped);
    assign.shard_key = protocol::ShardKeyHandle{std::move(s)};
  }
  return {};
}

}  // namespace quorvane::coordinator::jobs
