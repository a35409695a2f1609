// The reader of the coordinator's versioned record files: every persisted
// record (object records, job records, calibrations, ...) is JSON inside an
// envelope {"schema_version": N, "config": {...}}. This reader refuses a
// record written by a newer build and turns `config` into the record type.
// It keeps no state, logs nothing and repairs nothing.
//
//   auto rec = config_schema::from_slice<ObjectRecord>(bytes);
//   if (!rec) skip_file(rec.error().message());
//
// The envelope is an object (members in any order, unknown members skipped,
// a repeated `schema_version` or `config` refused) or the array form
// [schema_version, config]. A newer schema is refused before `config` is
// converted, but after the whole text was read: malformed JSON anywhere is a
// syntax refusal with its line and column.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "wire/error.h"
#include "wire/wire.h"

namespace quorvane::coordinator::config_schema {

// The newest record layout this build reads, the same for every record.
inline constexpr uint16_t kNewestSchemaVersion = 0;

struct Envelope {
  uint16_t schema_version = 0;
  // The JSON text of `config`, read whole but not converted.
  std::string config;
};

// "config record schema {found} is newer than this build reads (0) — upgrade
// the coordinator"
std::string newer_schema_message(uint64_t found);

// Reads the envelope of `text` by the rules above; the JSON reader's error
// (with its position) on any refusal.
std::expected<Envelope, wire::Error> read_envelope(std::string_view text);

// The envelope read, then the version check, as one step.
std::expected<Envelope, wire::Error> read_current_envelope(std::string_view text);

// The record in `bytes`: envelope, version check, then `config` converted
// into T by its field list (object in any order or array in declaration
// order). A refusal of the conversion carries no position.
template <class T>
std::expected<T, wire::Error> from_slice(std::string_view bytes) {
  auto env = read_current_envelope(bytes);
  if (!env) return std::unexpected(std::move(env.error()));
  auto rec = wire::from_json<T>(env->config);
  if (!rec) {
    wire::Error e = std::move(rec.error());
    e.line = 0;
    e.column = 0;
    return std::unexpected(std::move(e));
  }
  return std::move(*rec);
}

template <class T>
std::expected<T, wire::Error> from_slice(std::span<const uint8_t> bytes) {
  return from_slice<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quorvane::coordinator::config_schema
