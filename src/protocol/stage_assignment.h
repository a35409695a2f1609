// How a job is cut (`ParallelLayout`) and one node's place in it
// (`StageAssignment`): its stage and replica, layer range, the store objects
// holding its weights, its declared budgets and the serving source it serves
// from. Both are fields of `MeshAssign`; the layout is also kept (JSON,
// "spec_layout") in the coordinator's job-resume record.
//
// Decoding checks only the encoding: a layer range that ends before it
// starts, or a stage index beyond the stage count, decodes without
// complaint. `StageAssignment::validate_locations` checks the store keys and
// the streamed model directory against their grammar (store_key.h) before
// anything is opened.
//
//   ParallelLayout l = LayoutPipeline{.num_stages = 4, .replicas = 2};
//   wire::to_json(l);   // {"kind":"pipeline","num_stages":4,"replicas":2}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/execution_config.h"
#include "protocol/save_identity.h"
#include "protocol/serving_source.h"
#include "wire/record.h"

namespace quorvane::protocol {

struct LayoutPipeline {
  uint32_t num_stages = 0;
  uint32_t replicas = 0;
  static constexpr std::string_view kName = "Pipeline";
  static constexpr auto kFields =
      wire::fields(wire::field("num_stages", &LayoutPipeline::num_stages),
                   wire::field("replicas", &LayoutPipeline::replicas));
  bool operator==(const LayoutPipeline&) const = default;
};

struct LayoutExpert {
  uint32_t expert_parallel_degree = 0;
  uint32_t replicas = 0;
  static constexpr std::string_view kName = "Expert";
  static constexpr auto kFields =
      wire::fields(wire::field("expert_parallel_degree", &LayoutExpert::expert_parallel_degree),
                   wire::field("replicas", &LayoutExpert::replicas));
  bool operator==(const LayoutExpert&) const = default;
};

struct LayoutHybrid {
  uint32_t num_stages = 0;
  uint32_t expert_parallel_degree = 0;
  uint32_t replicas = 0;
  static constexpr std::string_view kName = "Hybrid";
  static constexpr auto kFields =
      wire::fields(wire::field("num_stages", &LayoutHybrid::num_stages),
                   wire::field("expert_parallel_degree", &LayoutHybrid::expert_parallel_degree),
                   wire::field("replicas", &LayoutHybrid::replicas));
  bool operator==(const LayoutHybrid&) const = default;
};

// The cut of the whole job: a pipeline of stages, an expert-parallel split
// or both, each replicated `replicas` times.
struct ParallelLayout : std::variant<LayoutPipeline, LayoutExpert, LayoutHybrid> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("ParallelLayout", wire::alt("Pipeline", "pipeline"),
                        wire::alt("Expert", "expert"), wire::alt("Hybrid", "hybrid"))
          .internally_tagged("kind");
  bool operator==(const ParallelLayout&) const = default;
};

// A half-open range [start, end) of u32, two u32 values in binary.
struct U32Range {
  uint32_t start = 0;
  uint32_t end = 0;
  static constexpr std::string_view kName = "Range";
  static constexpr auto kFields =
      wire::fields(wire::field("start", &U32Range::start), wire::field("end", &U32Range::end));
  bool operator==(const U32Range&) const = default;
};

// A store object: its key, how it is stored and the digest it must have.
struct ShardObject {
  std::string uri;
  ObjectFormat format = ObjectFormat::kSealedStream;
  std::optional<ObjectDigest> expected;
  static constexpr std::string_view kName = "ShardObject";
  static constexpr auto kFields = wire::fields(wire::field("uri", &ShardObject::uri),
                                               wire::field("format", &ShardObject::format),
                                               wire::field("expected", &ShardObject::expected));
  bool operator==(const ShardObject&) const = default;
};

struct SiblingAbsent {
  static constexpr std::string_view kName = "Absent";
  static constexpr auto kFields = wire::fields();
  bool operator==(const SiblingAbsent&) const = default;
};

// The decision on the reducer-state object stored beside a weight object:
// none (Absent) or the object with this digest (Present). Debug: "Absent"
// or "Present(<64 hex digits>)".
struct ReducerSibling : std::variant<SiblingAbsent, ObjectDigest> {
  using variant::variant;
  static constexpr auto kVariants = wire::enumeration(
      "ReducerSibling", wire::alt("Absent", "absent"), wire::alt("Present", "present"));
  static void wire_debug(wire::DebugWriter& d, const ReducerSibling& v);
  bool operator==(const ReducerSibling&) const = default;
};

// Which experts of a mixture-of-experts model a stage holds.
struct ExpertShard {
  uint32_t shard_index = 0;
  uint32_t num_expert_shards = 0;
  std::vector<uint32_t> expert_ids;
  static constexpr std::string_view kName = "ExpertShard";
  static constexpr auto kFields =
      wire::fields(wire::field("shard_index", &ExpertShard::shard_index),
                   wire::field("num_expert_shards", &ExpertShard::num_expert_shards),
                   wire::field("expert_ids", &ExpertShard::expert_ids));
  bool operator==(const ExpertShard&) const = default;
};

// The step shape a stage was sized for.
struct SizedStep {
  uint32_t max_batch = 0;
  uint32_t max_seq_len = 0;
  static constexpr std::string_view kName = "SizedStep";
  static constexpr auto kFields = wire::fields(wire::field("max_batch", &SizedStep::max_batch),
                                               wire::field("max_seq_len", &SizedStep::max_seq_len));
  bool operator==(const SizedStep&) const = default;
};

// A stage assignment string that fails its grammar.
struct StageLocationError {
  // "param_shard.uri", "hf_streamed_dir", ...
  std::string field;
  // "stage assignment `hf_streamed_dir` is not a relative model directory"
  std::string message() const;
  bool operator==(const StageLocationError&) const = default;
};

struct StageAssignment {
  uint32_t stage_index = 0;
  uint32_t num_stages = 1;
  U32Range layer_range{0, 1};
  uint32_t replica_index = 0;
  uint32_t num_replicas = 1;
  // The stage's weight object.
  std::optional<ShardObject> param_shard;
  // Absent: no decision recorded yet; a node reads param_shard only once
  // a decision is present.
  std::optional<ReducerSibling> param_reducer;
  std::optional<ExpertShard> expert_shard;
  std::optional<ShardObject> vision_shard;
  std::optional<ShardObject> audio_shard;
  uint64_t declared_budget_bytes = 0;
  ExecutionConfig execution{.context_parallel_shards = 1};
  // A directory of Hugging Face model files the stage streams its weights
  // from, relative to the node's models root.
  std::optional<std::string> hf_streamed_dir;
  std::optional<ShardObject> adapter_shard;
  // The saved model version whose weights the stage loads.
  std::optional<SaveIdentity> weights_identity;
  std::optional<ServingSourceIdentity> serving_source;
  uint64_t declared_device_bytes = 0;
  std::optional<Blake3Digest> cached_artifact;
  std::optional<SizedStep> sized_step;

  // Every ShardObject key is an object key and hf_streamed_dir a relative
  // model directory (store_key.h); the first that is not is named.
  std::expected<void, StageLocationError> validate_locations() const;

  static constexpr std::string_view kName = "StageAssignment";
  using S = StageAssignment;
  static constexpr auto kFields = wire::fields(
      wire::field("stage_index", &S::stage_index), wire::field("num_stages", &S::num_stages),
      wire::field("layer_range", &S::layer_range), wire::field("replica_index", &S::replica_index),
      wire::field("num_replicas", &S::num_replicas), wire::field("param_shard", &S::param_shard),
      wire::field("param_reducer", &S::param_reducer),
      wire::field("expert_shard", &S::expert_shard), wire::field("vision_shard", &S::vision_shard),
      wire::field("audio_shard", &S::audio_shard),
      wire::field("declared_budget_bytes", &S::declared_budget_bytes),
      wire::field("execution", &S::execution), wire::field("hf_streamed_dir", &S::hf_streamed_dir),
      wire::field("adapter_shard", &S::adapter_shard),
      wire::field("weights_identity", &S::weights_identity),
      wire::field("serving_source", &S::serving_source),
      wire::field("declared_device_bytes", &S::declared_device_bytes),
      wire::field("cached_artifact", &S::cached_artifact),
      wire::field("sized_step", &S::sized_step));
  bool operator==(const StageAssignment&) const = default;
};

}  // namespace quorvane::protocol
