// TrainJob: the job manifest, "jobs/{job id}.json" under the state base. It
// says who owns a training job, who opened it, its pipeline shape and what
// it trains, and outlives the job. Written when a job starts (and copied
// under a new id by a transfer); read wherever a finished or pending job's
// owner or shape can only be answered from it.
//
//   auto w = TrainJob::write_fenced(job, state_base, fence);   // durable, inside the fence
//   auto m = TrainJob::try_read_under(state_base, id);         // nothing when it never existed
//
// The file is the versioned envelope (schema 0) around the record,
// pretty-printed. Writes are durable (temporary file, flush, rename,
// directory flush) and never replace a manifest of a newer schema.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "coordinator/persist/io_error.h"
#include "coordinator/persist/write_fence.h"
#include "protocol/account_id.h"
#include "protocol/ids.h"
#include "protocol/owner_mode.h"
#include "protocol/session_messages.h"

namespace quorvane::coordinator {

// The owner opened the job with its own wallet.
struct OpenedByWallet {
  static constexpr std::string_view kName = "Wallet";
  static constexpr auto kFields = wire::fields();
  bool operator==(const OpenedByWallet&) const = default;
};
// A linked app opened the job on the owner's behalf.
struct OpenedByApp {
  protocol::VyreAccountId app;
  static constexpr std::string_view kName = "App";
  static constexpr auto kFields = wire::fields(wire::field("app", &OpenedByApp::app));
  bool operator==(const OpenedByApp&) const = default;
};
// {"kind": "wallet"} or {"kind": "app", "app": "..."}.
struct OpenedBy : std::variant<OpenedByWallet, OpenedByApp> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("OpenedBy", wire::alt("Wallet", "wallet"), wire::alt("App", "app"))
          .internally_tagged("kind");
  bool operator==(const OpenedBy&) const = default;
};

struct TrainJob {
  protocol::JobId job_id{protocol::JobId::from_bytes({})};
  protocol::OwnerMode owner_mode = protocol::OwnerMode::kSubmitter;
  std::optional<protocol::VyreAccountId> beneficiary;
  uint32_t num_stages = 0;
  uint32_t replicas_per_stage = 0;
  uint64_t total_steps = 0;
  uint32_t num_blocks = 0;
  std::vector<std::pair<uint32_t, uint32_t>> layer_ranges;
  std::optional<protocol::VyreAccountId> verified_owner;
  OpenedBy opened_by;
  protocol::Trains trains{protocol::TrainsFull{}};

  using C = TrainJob;
  static constexpr std::string_view kName = "TrainJob";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &C::job_id), wire::field("owner_mode", &C::owner_mode),
      wire::field("beneficiary", &C::beneficiary), wire::field("num_stages", &C::num_stages),
      wire::field("replicas_per_stage", &C::replicas_per_stage),
      wire::field("total_steps", &C::total_steps), wire::field("num_blocks", &C::num_blocks),
      wire::field("layer_ranges", &C::layer_ranges),
      wire::field("verified_owner", &C::verified_owner),
      wire::field("opened_by", &C::opened_by, wire::kDefault), wire::field("trains", &C::trains));
  bool operator==(const TrainJob&) const = default;

  // The manifest's bytes: the envelope, pretty-printed.
  static std::string to_json(const TrainJob& job);

  // "jobs/{id}.json".
  static std::filesystem::path relative_path(const protocol::JobId& id);

  struct Error;
  static std::expected<void, Error> write_fenced(const TrainJob& job,
                                                 const std::filesystem::path& state_base,
                                                 const WriteFence& fence);
  static std::expected<std::optional<TrainJob>, Error> try_read_under(
      const std::filesystem::path& state_base, const protocol::JobId& id);
  static std::expected<TrainJob, Error> read_under(const std::filesystem::path& state_base,
                                                   const protocol::JobId& id);
};

struct TrainJob::Error {
  enum class Kind : uint8_t {
    kStopped,      // the write fence refused (stopped holds the refusal)
    kIo,           // a write failed (io holds the platform error)
    kRead,         // "read job record {path}", io holds the cause
    kParse,        // the JSON reader's error
    kNewerSchema,  // a manifest of a newer schema: not read, never overwritten
    kNotFound,     // "job record {relative path} not found"
  };
  Kind kind = Kind::kIo;
  std::string message;
  std::optional<IoError> io;
  std::optional<StateBaseStopped> stopped;
};

// The state of a running training job; its text form is the name as below.
enum class TrainJobState : uint8_t {
  kAssembling,
  kWarming,
  kRunning,
  kCheckpointing,
  kRepartitioning,
  kPaused,
  kCompleted,
  kFailed,
};
std::string_view train_job_state_name(TrainJobState s);

}  // namespace quorvane::coordinator
