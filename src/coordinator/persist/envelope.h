// The versioned record envelope of the coordinator's stored records (job
// manifests, the driven resume record): a JSON object with `schema_version`
// and `config`, pretty-printed with two-space indentation. This build writes
// and reads schema 0 and refuses a newer one.
//
//   std::string text = write_envelope(job);           // {"schema_version": 0, "config": {...}}
//   auto env = read_envelope(text);                   // both keys required, once each
//   if (env->schema_version > kSchemaVersion) ...     // newer_schema_message(...)
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "wire/codec.h"
#include "wire/error.h"

namespace quorvane::coordinator {

inline constexpr uint16_t kSchemaVersion = 0;

// "config record schema {found} is newer than this build reads (0) — upgrade
// the coordinator"
std::string newer_schema_message(uint64_t found);

struct EnvelopeText {
  uint16_t schema_version = 0;
  // The JSON text of `config`, unread.
  std::string config;
};

// Reads the envelope's two keys (unknown keys are skipped); the config stays
// text so that a newer schema is refused before its config is read.
std::expected<EnvelopeText, wire::Error> read_envelope(std::string_view text);

template <class T>
std::string write_envelope(const T& config) {
  wire::JsonWriter w(/*pretty=*/true);
  w.begin_object();
  w.key("schema_version");
  w.u64(kSchemaVersion);
  w.key("config");
  wire::Codec<T>::write_json(w, config);
  w.end_object();
  return w.take();
}

}  // namespace quorvane::coordinator
