// Job resume records: JobResume, what is needed to place a training job
// again (its description, its epoch and the checkpoint objects of every
// lane at its resume step), and the driven resume record
// "jobs/driven-resume.json" in the state store, which keeps one
// DrivenResumeEntry per client-driven job that waits to be resumed.
//
//   std::string text = DrivenResumeEntry::record_json(entries);   // the whole record
//   auto loaded = co_await DrivenResumeEntry::load_record(store); // empty when absent
//   if (!loaded) { mark the record unreadable; write nothing; read again next tick }
//
// JSON: keys in the order declared; readers take any order, skip unknown
// keys and refuse a repeated or missing required key.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "coordinator/persist/persisted_record.h"
#include "models/arch_spec.h"
#include "protocol/account_id.h"
#include "protocol/checkpoint_policy.h"
#include "protocol/compression_config.h"
#include "protocol/data_assignment.h"
#include "protocol/ids.h"
#include "protocol/inference_config.h"
#include "protocol/kernel_execution.h"
#include "protocol/lr_schedule.h"
#include "protocol/model_ref.h"
#include "protocol/optimizer_config.h"
#include "protocol/owner_mode.h"
#include "protocol/save_identity.h"
#include "protocol/stage_assignment.h"
#include "store/store.h"

namespace quorvane::coordinator {

inline constexpr std::string_view kDrivenResumeKey = "jobs/driven-resume.json";
inline constexpr std::string_view kPreLaunchResumeKey = "jobs/current.resume.json";

// What a job does; JSON "Train" or "Infer".
enum class JobKind : uint8_t { kTrain, kInfer };
constexpr auto wire_enum(JobKind) {
  return wire::enumeration("JobKind", wire::alt("Train", "Train"), wire::alt("Infer", "Infer"));
}

struct ResumeLane {
  uint32_t stage = 0;
  uint32_t replica = 0;
  std::string uri;
  static constexpr std::string_view kName = "ResumeLane";
  static constexpr auto kFields = wire::fields(wire::field("stage", &ResumeLane::stage),
                                               wire::field("replica", &ResumeLane::replica),
                                               wire::field("uri", &ResumeLane::uri));
  bool operator==(const ResumeLane&) const = default;
};

// The checkpoint objects of every lane at the resume step.
struct ResumeBoundary {
  uint64_t step = 0;
  std::vector<ResumeLane> lanes;
  static constexpr std::string_view kName = "ResumeBoundary";
  static constexpr auto kFields = wire::fields(wire::field("step", &ResumeBoundary::step),
                                               wire::field("lanes", &ResumeBoundary::lanes));
  bool operator==(const ResumeBoundary&) const = default;
};

// The client's last save.
struct ClientSave {
  std::string name;
  uint64_t step = 0;
  uint64_t version = 0;
  static constexpr std::string_view kName = "ClientSave";
  static constexpr auto kFields =
      wire::fields(wire::field("name", &ClientSave::name), wire::field("step", &ClientSave::step),
                   wire::field("version", &ClientSave::version));
  bool operator==(const ClientSave&) const = default;
};

// Where a job's steps sit on its run's loss axis.
struct LossAxisOrigin {
  uint64_t job_step = 0;
  uint64_t axis_step = 0;
  static constexpr std::string_view kName = "LossAxisOrigin";
  static constexpr auto kFields =
      wire::fields(wire::field("job_step", &LossAxisOrigin::job_step),
                   wire::field("axis_step", &LossAxisOrigin::axis_step));
  bool operator==(const LossAxisOrigin&) const = default;
};

struct TrainedBaseScratch {
  static constexpr std::string_view kName = "Scratch";
  static constexpr auto kFields = wire::fields();
  bool operator==(const TrainedBaseScratch&) const = default;
};
struct TrainedBaseImport {
  static constexpr std::string_view kName = "Import";
  static constexpr auto kFields = wire::fields();
  bool operator==(const TrainedBaseImport&) const = default;
};
struct TrainedBaseServingSource {
  protocol::Blake3Digest root;
  std::optional<std::string> revision;
  static constexpr std::string_view kName = "ServingSource";
  static constexpr auto kFields =
      wire::fields(wire::field("root", &TrainedBaseServingSource::root),
                   wire::field("revision", &TrainedBaseServingSource::revision));
  bool operator==(const TrainedBaseServingSource&) const = default;
};
// What a job's weights started from; tagged by "kind".
struct TrainedBase : std::variant<TrainedBaseScratch, TrainedBaseImport, TrainedBaseServingSource> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("TrainedBase", wire::alt("Scratch", "scratch"),
                        wire::alt("Import", "import"), wire::alt("ServingSource", "serving_source"))
          .internally_tagged("kind");
  bool operator==(const TrainedBase&) const = default;
};

// A value that may be null but whose key must be present.
template <class T>
struct PresentOrNull {
  std::optional<T> value;
  bool operator==(const PresentOrNull&) const = default;
};

struct JobResume {
  protocol::JobId job_id{protocol::JobId::from_bytes({})};
  JobKind kind = JobKind::kTrain;
  uint64_t epoch = 0;
  uint64_t epoch_high_water = 0;
  uint32_t num_stages = 0;
  uint32_t num_replicas = 0;
  protocol::OwnerMode owner_mode = protocol::OwnerMode::kSubmitter;
  uint64_t total_steps = 0;
  uint64_t last_checkpoint_step = 0;
  protocol::ModelRef spec_model;
  protocol::OptimizerConfig spec_optimizer;
  protocol::ScheduleConfig spec_schedule;
  protocol::InferenceConfig spec_inference;
  protocol::CompressionConfig spec_compression;
  protocol::KernelExecutionConfig spec_execution;
  protocol::DataAssignment spec_data;
  protocol::ParallelLayout spec_layout;
  protocol::CheckpointPolicy spec_checkpoint;
  std::optional<models::ArchSpec> served_arch;
  std::optional<ClientSave> client_save;
  PresentOrNull<ResumeBoundary> resume_boundary;
  TrainedBase base;
  std::optional<LossAxisOrigin> loss_axis;

  using C = JobResume;
  static constexpr std::string_view kName = "JobResume";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &C::job_id), wire::field("kind", &C::kind),
      wire::field("epoch", &C::epoch), wire::field("epoch_high_water", &C::epoch_high_water),
      wire::field("num_stages", &C::num_stages), wire::field("num_replicas", &C::num_replicas),
      wire::field("owner_mode", &C::owner_mode), wire::field("total_steps", &C::total_steps),
      wire::field("last_checkpoint_step", &C::last_checkpoint_step),
      wire::field("spec_model", &C::spec_model), wire::field("spec_optimizer", &C::spec_optimizer),
      wire::field("spec_schedule", &C::spec_schedule),
      wire::field("spec_inference", &C::spec_inference, wire::kDefault),
      wire::field("spec_compression", &C::spec_compression),
      wire::field("spec_execution", &C::spec_execution), wire::field("spec_data", &C::spec_data),
      wire::field("spec_layout", &C::spec_layout),
      wire::field("spec_checkpoint", &C::spec_checkpoint),
      wire::field("served_arch", &C::served_arch), wire::field("client_save", &C::client_save),
      wire::field("resume_boundary", &C::resume_boundary), wire::field("base", &C::base),
      wire::field("loss_axis", &C::loss_axis));
  bool operator==(const JobResume&) const = default;
};

struct EntryOwnerVerified {
  protocol::VyreAccountId account;
  static constexpr std::string_view kName = "Verified";
  static constexpr auto kFields =
      wire::fields(wire::field("account", &EntryOwnerVerified::account));
  bool operator==(const EntryOwnerVerified&) const = default;
};
struct EntryOwnerAnonymous {
  std::optional<std::array<uint8_t, 32>> client_key;
  static constexpr std::string_view kName = "Anonymous";
  static constexpr auto kFields =
      wire::fields(wire::field("client_key", &EntryOwnerAnonymous::client_key));
  bool operator==(const EntryOwnerAnonymous&) const = default;
};
// Who a pending driven job belongs to; tagged by "kind".
struct EntryOwner : std::variant<EntryOwnerVerified, EntryOwnerAnonymous> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("EntryOwner", wire::alt("Verified", "verified"),
                        wire::alt("Anonymous", "anonymous"))
          .internally_tagged("kind");
  bool operator==(const EntryOwner&) const = default;
};

// Why the driven resume record did not load.
struct ResumeLoadError {
  // A store error other than not-found; a failed copy aside of unparsable
  // bytes; or a record of a newer schema, which this build leaves alone.
  std::variant<store::StoreError, SetAsideFailed, uint16_t> cause;
  std::string message() const;
};

// One pending client-driven job.
struct DrivenResumeEntry {
  JobResume resume;
  EntryOwner owner{EntryOwnerAnonymous{}};
  bool drop_keeps = false;
  std::optional<uint64_t> suspended_at;

  using C = DrivenResumeEntry;
  static constexpr std::string_view kName = "DrivenResumeEntry";
  static constexpr auto kFields = wire::fields(
      wire::field("resume", &C::resume), wire::field("owner", &C::owner),
      wire::field("drop_keeps", &C::drop_keeps), wire::field("suspended_at", &C::suspended_at));
  bool operator==(const DrivenResumeEntry&) const = default;

  using Map = std::map<protocol::JobId, DrivenResumeEntry>;

  // The record's bytes: the envelope (schema 0) around the entries in job
  // order, pretty-printed.
  static std::string record_json(const Map& entries);

  // The record from the store: empty when absent, or when its unparsable
  // bytes were first copied aside. A record of a newer schema is an error
  // and is neither copied nor read, so the caller keeps it unreadable and
  // never writes over it.
  static boost::asio::awaitable<std::expected<Map, ResumeLoadError>> load_record(
      store::Store& store);
};

// Reports whether the pre-launch resume record "jobs/current.resume.json"
// exists; it is never read.
boost::asio::awaitable<void> note_pre_launch_resume_record(store::Store& store);

}  // namespace quorvane::coordinator

namespace quorvane::wire {

template <class T>
struct Codec<coordinator::PresentOrNull<T>> {
  static constexpr std::string_view kExpected = Codec<std::optional<T>>::kExpected;
  template <class S>
  static void write(S& s, const coordinator::PresentOrNull<T>& v) {
    Codec<std::optional<T>>::write(s, v.value);
  }
  static bool read(Reader& r, coordinator::PresentOrNull<T>& v) {
    return Codec<std::optional<T>>::read(r, v.value);
  }
  static void write_json(JsonWriter& w, const coordinator::PresentOrNull<T>& v) {
    Codec<std::optional<T>>::write_json(w, v.value);
  }
  static bool read_json(JsonReader& r, coordinator::PresentOrNull<T>& v) {
    return Codec<std::optional<T>>::read_json(r, v.value);
  }
  static void debug(DebugWriter& d, const coordinator::PresentOrNull<T>& v) {
    Codec<std::optional<T>>::debug(d, v.value);
  }
};

}  // namespace quorvane::wire
