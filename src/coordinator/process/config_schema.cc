#include "coordinator/process/config_schema.h"

#include <fmt/format.h>

namespace quorvane::coordinator::config_schema {

namespace {

constexpr std::string_view kExpecting = "struct Envelope";

bool read_version(wire::JsonReader& r, Envelope& out) {
  return wire::Codec<uint16_t>::read_json(r, out.schema_version);
}

bool read_object(wire::JsonReader& r, Envelope& out) {
  if (!r.begin_object()) return false;
  bool have_version = false, have_config = false;
  std::string key;
  bool more = false;
  while (r.next_key(key, more) && more) {
    if (key == "schema_version" || key == "config") {
      bool& seen = key == "config" ? have_config : have_version;
      if (seen) return r.fail(wire::ErrorKind::kDuplicateField, wire::msg::duplicate_field(key));
      seen = true;
      if (!(key == "config" ? r.raw_value(out.config) : read_version(r, out))) return false;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  if (r.failed()) return false;
  if (!have_version) {
    return r.fail(wire::ErrorKind::kMissingField, wire::msg::missing_field("schema_version"));
  }
  if (!have_config) {
    return r.fail(wire::ErrorKind::kMissingField, wire::msg::missing_field("config"));
  }
  return true;
}

bool read_array(wire::JsonReader& r, Envelope& out) {
  if (!r.begin_array()) return false;
  size_t n = 0;
  bool more = false;
  while (r.next_element(more) && more) {
    if (n == 2) {
      return r.fail(wire::ErrorKind::kInvalidLength,
                    wire::msg::invalid_length(3, "fewer elements in array"));
    }
    if (!(n == 0 ? read_version(r, out) : r.raw_value(out.config))) return false;
    ++n;
  }
  if (r.failed()) return false;
  if (n < 2) {
    return r.fail(wire::ErrorKind::kInvalidLength,
                  wire::msg::invalid_length(n, "struct Envelope with 2 elements"));
  }
  return true;
}

}  // namespace

std::string newer_schema_message(uint64_t found) {
  return fmt::format(
      "config record schema {} is newer than this build reads ({}) \u2014 upgrade the coordinator",
      found, kNewestSchemaVersion);
}

std::expected<Envelope, wire::Error> read_envelope(std::string_view text) {
  wire::JsonReader r(text);
  Envelope out;
  bool ok = false;
  switch (r.peek()) {
    case wire::JsonType::kObject:
      ok = read_object(r, out);
      break;
    case wire::JsonType::kArray:
      ok = read_array(r, out);
      break;
    default:
      // Also the empty text and a syntax error at the first value.
      if (!r.skip_value()) return std::unexpected(r.take_error());
      r.rewind(0);
      r.invalid_type(kExpecting);
      return std::unexpected(r.take_error());
  }
  if (!ok || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

std::expected<Envelope, wire::Error> read_current_envelope(std::string_view text) {
  auto env = read_envelope(text);
  if (!env) return env;
  if (env->schema_version > kNewestSchemaVersion) {
    return std::unexpected(
        wire::make_error(wire::ErrorKind::kCustom, newer_schema_message(env->schema_version)));
  }
  return env;
}

}  // namespace quorvane::coordinator::config_schema
