// The records that open, report on and close a client-driven training
// session: what the session trains from (`BaseModelRef`), whether it
// resumes (`SessionTarget`), the client's signed sign-in answer
// (`SessionOwnerProof`), the placed session (`SessionReady` with its
// `StageEndpoint`s, `SessionWeights`, `Trains` and `SessionRollback`),
// warming progress, and the close exchange.
//
//   SessionClose close{job, SessionOutcome::kCompleted};   // 17 bytes
//   auto t = wire::from_json<Trains>(R"({"kind":"adapter","rank":8,"alpha":16.0})");
//
// f32 values refuse NaN in both directions (a LoRA alpha, an adapter's
// alpha); infinities pass.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/data_assignment.h"
#include "protocol/ids.h"
#include "protocol/lora_cfg.h"
#include "wire/record.h"

namespace quorvane::protocol {

// ------------------------------------------------------------ base model

// A named preset, optionally starting from the weights at `weights_uri`.
struct BaseModelPreset {
  std::string name;
  std::optional<std::string> weights_uri;
  static constexpr std::string_view kName = "Preset";
  static constexpr auto kFields =
      wire::fields(wire::field("name", &BaseModelPreset::name),
                   wire::field("weights_uri", &BaseModelPreset::weights_uri));
  bool operator==(const BaseModelPreset&) const = default;
};

// An architecture given as ArchSpec JSON text, carried unparsed; the
// receiver reads it with the ArchSpec reader.
struct BaseModelSpec {
  std::string arch_spec_json;
  std::optional<std::string> weights_uri;
  static constexpr std::string_view kName = "Spec";
  static constexpr auto kFields =
      wire::fields(wire::field("arch_spec_json", &BaseModelSpec::arch_spec_json),
                   wire::field("weights_uri", &BaseModelSpec::weights_uri));
  bool operator==(const BaseModelSpec&) const = default;
};

// The pretrained model the mesh has imported.
struct BaseModelImport {
  static constexpr std::string_view kName = "Import";
  static constexpr auto kFields = wire::fields();
  bool operator==(const BaseModelImport&) const = default;
};

struct BaseModelRef : std::variant<BaseModelPreset, BaseModelSpec, BaseModelImport> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("BaseModelRef", wire::alt("Preset", "preset"), wire::alt("Spec", "spec"),
                        wire::alt("Import", "import"));
  bool operator==(const BaseModelRef&) const = default;
};

// ------------------------------------------------------------ open

struct SessionTargetAuto {
  static constexpr std::string_view kName = "Auto";
  static constexpr auto kFields = wire::fields();
  bool operator==(const SessionTargetAuto&) const = default;
};
struct SessionTargetFresh {
  static constexpr std::string_view kName = "Fresh";
  static constexpr auto kFields = wire::fields();
  bool operator==(const SessionTargetFresh&) const = default;
};
struct SessionTargetAttach {
  JobId job{JobId::from_bytes({})};
  static constexpr std::string_view kName = "Attach";
  static constexpr bool kTransparent = true;
  static constexpr auto kFields = wire::fields(wire::field("job", &SessionTargetAttach::job));
  bool operator==(const SessionTargetAttach&) const = default;
};

// Auto resumes the owner's single pending session of the same shape (or
// starts one); Fresh always starts one; Attach names the job to attach to.
struct SessionTarget : std::variant<SessionTargetAuto, SessionTargetFresh, SessionTargetAttach> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("SessionTarget", wire::alt("Auto", "auto"), wire::alt("Fresh", "fresh"),
                        wire::alt("Attach", "attach"));
  bool operator==(const SessionTarget&) const = default;
};

// The client's signed answer to the welcome's sign-in challenge.
struct SessionOwnerProof {
  std::string account_id;
  // "ed25519:" and the base58 text of the key's 32 bytes (readers also take
  // the base58 text alone).
  std::string public_key;
  // The nonce of the AuthChallenge answered.
  std::array<uint8_t, 32> nonce{};
  // Ed25519 signature of the challenge's VEP-413 signing digest; the
  // coordinator refuses any length other than 64.
  std::vector<uint8_t> signature;

  using C = SessionOwnerProof;
  static constexpr std::string_view kName = "SessionOwnerProof";
  static constexpr auto kFields = wire::fields(
      wire::field("account_id", &C::account_id), wire::field("public_key", &C::public_key),
      wire::field("nonce", &C::nonce), wire::field("signature", &C::signature, wire::kLenOnly));
  bool operator==(const SessionOwnerProof&) const = default;
};

// A client's request for a driven session.
struct SessionOpen {
  BaseModelRef base{BaseModelImport{}};
  // Seed of the weights the session creates.
  uint64_t init_seed = 0;
  // The adapter asked for; unused when the session trains every weight.
  LoraCfgWire adapter;
  // Absent lets the coordinator choose.
  std::optional<uint32_t> num_stages;
  uint32_t replicas_per_stage = 1;
  uint32_t max_batch = 0;
  uint32_t max_seq_len = 0;
  // Data the stage nodes read themselves (streams with an assigned source).
  std::optional<DataAssignment> data;
  std::optional<uint64_t> total_steps;
  // Absent opens an anonymous (unowned) session.
  std::optional<SessionOwnerProof> owner_proof;
  SessionTarget target{SessionTargetAuto{}};

  using C = SessionOpen;
  static constexpr std::string_view kName = "SessionOpen";
  static constexpr auto kFields = wire::fields(
      wire::field("base", &C::base), wire::field("init_seed", &C::init_seed),
      wire::field("adapter", &C::adapter), wire::field("num_stages", &C::num_stages),
      wire::field("replicas_per_stage", &C::replicas_per_stage),
      wire::field("max_batch", &C::max_batch), wire::field("max_seq_len", &C::max_seq_len),
      wire::field("data", &C::data), wire::field("total_steps", &C::total_steps),
      wire::field("owner_proof", &C::owner_proof), wire::field("target", &C::target));
  bool operator==(const SessionOpen&) const = default;
};

// ------------------------------------------------------------ ready

// One placed stage replica (58 bytes).
struct StageEndpoint {
  uint32_t stage_index = 0;
  uint32_t replica_index = 0;
  NodeId node_id{NodeId::from_bytes({})};
  // The node's X25519 key, to which the client seals the stage's data.
  std::array<uint8_t, 32> x25519_pubkey{};
  bool is_first = false;
  bool is_last = false;

  using C = StageEndpoint;
  static constexpr std::string_view kName = "StageEndpoint";
  static constexpr auto kFields = wire::fields(
      wire::field("stage_index", &C::stage_index), wire::field("replica_index", &C::replica_index),
      wire::field("node_id", &C::node_id), wire::field("x25519_pubkey", &C::x25519_pubkey),
      wire::field("is_first", &C::is_first), wire::field("is_last", &C::is_last));
  bool operator==(const StageEndpoint&) const = default;
};

struct SessionWeightsFresh {
  static constexpr std::string_view kName = "Fresh";
  static constexpr auto kFields = wire::fields();
  bool operator==(const SessionWeightsFresh&) const = default;
};
// Restored from the save taken at `step`.
struct SessionWeightsRestored {
  uint64_t step = 0;
  static constexpr std::string_view kName = "Restored";
  static constexpr auto kFields = wire::fields(wire::field("step", &SessionWeightsRestored::step));
  bool operator==(const SessionWeightsRestored&) const = default;
};
// The attached session's weights as they are.
struct SessionWeightsLive {
  static constexpr std::string_view kName = "Live";
  static constexpr auto kFields = wire::fields();
  bool operator==(const SessionWeightsLive&) const = default;
};

struct SessionWeights
    : std::variant<SessionWeightsFresh, SessionWeightsRestored, SessionWeightsLive> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("SessionWeights", wire::alt("Fresh", "fresh"),
                        wire::alt("Restored", "restored"), wire::alt("Live", "live"));
  bool operator==(const SessionWeights&) const = default;
};

// A LoRA adapter is trained and the base is frozen.
struct TrainsAdapter {
  uint32_t rank = 0;
  float alpha = 0;
  static constexpr std::string_view kName = "Adapter";
  static constexpr auto kFields = wire::fields(wire::field("rank", &TrainsAdapter::rank),
                                               wire::field("alpha", &TrainsAdapter::alpha));
  bool operator==(const TrainsAdapter&) const = default;
};
// Every weight is trained.
struct TrainsFull {
  static constexpr std::string_view kName = "Full";
  static constexpr auto kFields = wire::fields();
  bool operator==(const TrainsFull&) const = default;
};

// What a session trains. JSON (the coordinator's job records): an object
// tagged by "kind": {"kind":"adapter","rank":8,"alpha":16.0} or {"kind":"full"}.
struct Trains : std::variant<TrainsAdapter, TrainsFull> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("Trains", wire::alt("Adapter", "adapter"), wire::alt("Full", "full"))
          .internally_tagged("kind");
  bool operator==(const Trains&) const = default;
};

// The point a rolled-back session went back to.
struct SessionRollback {
  uint64_t step = 0;
  uint64_t epoch = 0;
  static constexpr std::string_view kName = "SessionRollback";
  static constexpr auto kFields = wire::fields(wire::field("step", &SessionRollback::step),
                                               wire::field("epoch", &SessionRollback::epoch));
  bool operator==(const SessionRollback&) const = default;
};

struct SessionReady {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  uint32_t num_stages = 0;
  uint32_t replicas_per_stage = 0;
  std::vector<StageEndpoint> stages;
  SessionWeights weights;
  uint64_t save_budget_secs = 0;
  uint64_t load_budget_secs = 0;
  uint64_t drain_secs = 0;
  // The coordinator's decision: the requested adapter applies only when
  // this is Adapter.
  Trains trains{TrainsFull{}};
  std::optional<SessionRollback> rollback;

  using C = SessionReady;
  static constexpr std::string_view kName = "SessionReady";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &C::job_id), wire::field("epoch", &C::epoch),
      wire::field("num_stages", &C::num_stages),
      wire::field("replicas_per_stage", &C::replicas_per_stage), wire::field("stages", &C::stages),
      wire::field("weights", &C::weights), wire::field("save_budget_secs", &C::save_budget_secs),
      wire::field("load_budget_secs", &C::load_budget_secs),
      wire::field("drain_secs", &C::drain_secs), wire::field("trains", &C::trains),
      wire::field("rollback", &C::rollback));
  bool operator==(const SessionReady&) const = default;
};

// Assembly progress (48 bytes). A client waits for SessionReady at least
// `cold_load_budget_secs` after each of these.
struct SessionWarming {
  JobId job_id{JobId::from_bytes({})};
  uint64_t epoch = 0;
  uint32_t acked = 0;
  uint32_t expected_acks = 0;
  uint64_t cold_load_bytes = 0;
  uint64_t cold_load_budget_secs = 0;

  using C = SessionWarming;
  static constexpr std::string_view kName = "SessionWarming";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &C::job_id), wire::field("epoch", &C::epoch),
                   wire::field("acked", &C::acked), wire::field("expected_acks", &C::expected_acks),
                   wire::field("cold_load_bytes", &C::cold_load_bytes),
                   wire::field("cold_load_budget_secs", &C::cold_load_budget_secs));
  bool operator==(const SessionWarming&) const = default;
};

// How long a client waits for SessionReady: the larger of 120 s and its call
// time-out, and after a warming message at least that message's budget.
uint64_t session_ready_wait_secs(uint64_t call_timeout_secs,
                                 const std::optional<SessionWarming>& last_warming);

// ------------------------------------------------------------ close

enum class SessionOutcome : uint8_t { kCompleted, kFailed, kCancelled };
constexpr auto wire_enum(SessionOutcome) {
  return wire::enumeration("SessionOutcome", wire::alt("Completed", "completed"),
                           wire::alt("Failed", "failed"), wire::alt("Cancelled", "cancelled"));
}

// 17 bytes.
struct SessionClose {
  JobId job_id{JobId::from_bytes({})};
  SessionOutcome outcome = SessionOutcome::kCompleted;
  static constexpr std::string_view kName = "SessionClose";
  static constexpr auto kFields = wire::fields(wire::field("job_id", &SessionClose::job_id),
                                               wire::field("outcome", &SessionClose::outcome));
  bool operator==(const SessionClose&) const = default;
};

// 16 bytes; also sent for a session that had already ended.
struct SessionClosed {
  JobId job_id{JobId::from_bytes({})};
  static constexpr std::string_view kName = "SessionClosed";
  static constexpr auto kFields = wire::fields(wire::field("job_id", &SessionClosed::job_id));
  bool operator==(const SessionClosed&) const = default;
};

}  // namespace quorvane::protocol
