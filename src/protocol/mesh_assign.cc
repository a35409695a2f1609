#include "protocol/mesh_assign.h"

namespace quorvane::protocol {

std::string admission_message(const AdmissionError& e) {
  return std::visit([](const auto& x) { return std::string(x.message()); }, e);
}

MeshAssign MeshAssign::defaults() {
  MeshAssign a;
  a.job_id = JobId::make();
  a.model = ModelRef::m0_toy();
  a.layout = LayoutPipeline{.num_stages = 1, .replicas = 1};
  a.stage = StageAssignment{};

  OptimizerConfig& o = a.optimizer;
  o = OptimizerConfig{};
  o.rule = OptimizerRule::kSgd;
  o.lr = 0.01f;
  o.betas = {0.9f, 0.999f};
  o.muon_orthogonalizer = MuonOrthogonalizer::kPolarExpress5;
  o.sparta_sync_interval = kNoSpartaSync;
  o.sender_timeout_ms = 2000;
  o.reducer_timeout_ms = 5000;
  o.microbatch_size = 1;
  o.grad_accum = 1;
  o.eps = 1e-8f;
  o.reducer = ReducerSpec::sparta();

  a.schedule = ScheduleConfig{};
  a.schedule.warmup_steps = 0;
  a.schedule.total_steps = 1;
  a.schedule.lr_schedule = LrSchedule::constant();
  a.schedule.eval_every = 0;

  InferenceConfig& i = a.inference;
  i = InferenceConfig{};
  i.max_batch = 8;
  i.kv_window = 2048;
  i.inflight_depth = 4;
  i.score_max_batch = 64;
  i.prefix_reuse = true;
  i.prefill_chunk_tokens = 512;
  i.pipeline_batch = true;
  i.pipeline_batch_coalesce_us = 0;
  i.weights = ServingWeights{};
  i.weights.precision = ServingPrecision::kInt4;
  i.weights.expert_precision.reset();
  i.weights.quant_group = QuantGroup::kG64;
  i.kv_dtype = KvDtype::kF32;

  a.compression = CompressionConfig{};
  a.compression.codec = CompressionCodec::kNone;
  a.compression.rank = 0;
  a.compression.dtype = TensorDtype::kBf16;
  a.compression.seed = 0;

  a.execution = KernelExecutionConfig{};
  a.data = DataAssignment::default_corpus();
  a.checkpoint = CheckpointPolicy{};
  a.shard_key = ShardKeySubmitter{};
  return a;
}

std::expected<void, AdmissionError> MeshAssign::admission_check() const {
  if (auto ok = execution.validate(); !ok) return std::unexpected(ok.error());
  if (auto ok = stage.validate_locations(); !ok) return std::unexpected(ok.error());
  if (stage.serving_source) {
    if (auto ok = stage.serving_source->validate(); !ok) return std::unexpected(ok.error());
  }
  return {};
}

bool MeshAssign::is_adoptable_refresh_of(const MeshAssign& current) const {
  if (job_id != current.job_id) return false;
  if (epoch > current.epoch) return true;
  return epoch == current.epoch && neighbors.is_departure_refresh_of(current.neighbors);
}

}  // namespace quorvane::protocol
