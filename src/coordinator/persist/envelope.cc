#include "coordinator/persist/envelope.h"

#include <fmt/format.h>

namespace quorvane::coordinator {

std::string newer_schema_message(uint64_t found) {
  return fmt::format(
      "config record schema {} is newer than this build reads ({}) \u2014 upgrade the coordinator",
      found, kSchemaVersion);
}

std::expected<EnvelopeText, wire::Error> read_envelope(std::string_view text) {
  wire::JsonReader r(text);
  EnvelopeText out;
  bool have_version = false, have_config = false;
  auto fail = [&]() { return std::unexpected(r.take_error()); };
  if (r.peek() != wire::JsonType::kObject) {
    r.invalid_type("struct Envelope");
    return fail();
  }
  if (!r.begin_object()) return fail();
  std::string key;
  bool more;
  while (r.next_key(key, more) && more) {
    if (key == "schema_version") {
      if (have_version) {
        r.fail(wire::ErrorKind::kDuplicateField, wire::msg::duplicate_field(key));
        return fail();
      }
      have_version = true;
      if (!wire::Codec<uint16_t>::read_json(r, out.schema_version)) return fail();
    } else if (key == "config") {
      if (have_config) {
        r.fail(wire::ErrorKind::kDuplicateField, wire::msg::duplicate_field(key));
        return fail();
      }
      have_config = true;
      if (!r.raw_value(out.config)) return fail();
    } else if (!r.skip_value()) {
      return fail();
    }
  }
  if (r.failed()) return fail();
  if (!have_version) {
    r.fail(wire::ErrorKind::kMissingField, wire::msg::missing_field("schema_version"));
    return fail();
  }
  if (!have_config) {
    r.fail(wire::ErrorKind::kMissingField, wire::msg::missing_field("config"));
    return fail();
  }
  if (!r.finish()) return fail();
  return out;
}

}  // namespace quorvane::coordinator
