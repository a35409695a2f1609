#include "coordinator/records/object_record.h"

#include <fmt/format.h>

#include "coordinator/persist/envelope.h"
#include "crypto/hash.h"
#include "store/object_key.h"
#include "wire/wire.h"

namespace quorvane::coordinator {

std::string write_record_file(const ObjectRecord& rec) { return write_envelope(rec); }

std::expected<ObjectRecord, std::string> read_record_file(std::string_view text) {
  auto env = read_envelope(text);
  if (!env) return std::unexpected(env.error().message());
  if (env->schema_version > kSchemaVersion) {
    return std::unexpected(newer_schema_message(env->schema_version));
  }
  auto rec = wire::from_json<ObjectRecord>(env->config);
  if (!rec) return std::unexpected(rec.error().message());
  return std::move(*rec);
}

std::string record_file_name(std::string_view uri) {
  return crypto::sha256_hex(crypto::bytes_of(uri)) + ".json";
}

std::filesystem::path record_path(const std::filesystem::path& dir, std::string_view uri) {
  return dir / record_file_name(uri);
}

std::string RecordError::message() const {
  switch (kind) {
    case Kind::kNoBase:
      return "no state base to record object digests in (set the coordinator's state base)";
    case Kind::kIo:
      return fmt::format("record object digest for {}: {}", subject,
                         source ? source->message : std::string());
    case Kind::kLoad:
      return fmt::format("read object records of job {}: {}", subject,
                         source ? source->message : std::string());
  }
  return {};
}

std::optional<protocol::JobId> parse_canonical_job_id(std::string_view text) {
  auto id = protocol::JobId::parse(text);
  if (!id || id->to_string() != text) return std::nullopt;
  return *id;
}

std::optional<std::pair<SavedName, uint64_t>> SavedName::of_uri(std::string_view uri) {
  auto key = store::parse_node_object_key(uri);
  if (!key) return std::nullopt;
  const auto* named = std::get_if<store::NamedShape>(&key->shape);
  if (named == nullptr) return std::nullopt;
  auto job = parse_canonical_job_id(key->job);
  if (!job) return std::nullopt;
  return std::pair{SavedName::make(*job, named->adapters ? SaveKind::kAdapters : SaveKind::kWeights,
                                   named->name),
                   named->version};
}

std::set<std::string> NamedObjects::get() const {
  std::lock_guard lock(inner_->mu);
  return inner_->keys;
}

void NamedObjects::set(std::set<std::string> keys) {
  std::lock_guard lock(inner_->mu);
  inner_->keys = std::move(keys);
}

}  // namespace quorvane::coordinator
