#include "coordinator/persist/job_manifest.h"

#include "coordinator/persist/durable_file.h"
#include "coordinator/persist/envelope.h"
#include "wire/wire.h"

namespace quorvane::coordinator {
namespace fs = std::filesystem;

std::string TrainJob::to_json(const TrainJob& job) { return write_envelope(job); }

fs::path TrainJob::relative_path(const protocol::JobId& id) {
  return fs::path("jobs") / (id.to_string() + ".json");
}

namespace {

using Error = TrainJob::Error;

Error parse_error(const wire::Error& e) { return Error{Error::Kind::kParse, e.message(), {}, {}}; }

// The schema of the manifest at `path`, when it is there and its envelope
// reads.
std::optional<uint16_t> stored_schema(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  auto env =
      read_envelope(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!env) return std::nullopt;
  return env->schema_version;
}

}  // namespace

std::expected<void, Error> TrainJob::write_fenced(const TrainJob& job, const fs::path& state_base,
                                                  const WriteFence& fence) {
  auto guard = fence.enter(Seam::kManifest);
  if (!guard) {
    return std::unexpected(
        Error{Error::Kind::kStopped, guard.error().message(), {}, guard.error()});
  }
  const fs::path path = state_base / relative_path(job.job_id);
  if (auto schema = stored_schema(path); schema && *schema > kSchemaVersion) {
    return std::unexpected(Error{Error::Kind::kNewerSchema, newer_schema_message(*schema), {}, {}});
  }
  const std::string text = to_json(job);
  auto r = write_durably(path.parent_path(), path,
                         std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!r) return std::unexpected(Error{Error::Kind::kIo, r.error().message, r.error(), {}});
  return {};
}

std::expected<std::optional<TrainJob>, Error> TrainJob::try_read_under(const fs::path& state_base,
                                                                       const protocol::JobId& id) {
  const fs::path path = state_base / relative_path(id);
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error().kind == IoErrorKind::kNotFound) return std::optional<TrainJob>{};
    return std::unexpected(
        Error{Error::Kind::kRead, "read job record " + path.string(), bytes.error(), {}});
  }
  auto env =
      read_envelope(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!env) return std::unexpected(parse_error(env.error()));
  if (env->schema_version > kSchemaVersion) {
    return std::unexpected(
        Error{Error::Kind::kNewerSchema, newer_schema_message(env->schema_version), {}, {}});
  }
  auto job = wire::from_json<TrainJob>(env->config);
  if (!job) return std::unexpected(parse_error(job.error()));
  return std::optional<TrainJob>(std::move(*job));
}

std::expected<TrainJob, Error> TrainJob::read_under(const fs::path& state_base,
                                                    const protocol::JobId& id) {
  auto r = try_read_under(state_base, id);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) {
    return std::unexpected(Error{
        Error::Kind::kNotFound, "job record " + relative_path(id).string() + " not found", {}, {}});
  }
  return std::move(**r);
}

std::string_view train_job_state_name(TrainJobState s) {
  switch (s) {
    case TrainJobState::kAssembling:
      return "Assembling";
    case TrainJobState::kWarming:
      return "Warming";
    case TrainJobState::kRunning:
      return "Running";
    case TrainJobState::kCheckpointing:
      return "Checkpointing";
    case TrainJobState::kRepartitioning:
      return "Repartitioning";
    case TrainJobState::kPaused:
      return "Paused";
    case TrainJobState::kCompleted:
      return "Completed";
    case TrainJobState::kFailed:
      return "Failed";
  }
  return "Failed";
}

}  // namespace quorvane::coordinator
