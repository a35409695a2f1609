#include "coordinator/construct/durable_table.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "coordinator/persist/persisted_record.h"

namespace quorvane::coordinator::internal {

void log_table_read_failed(std::string_view uri, const store::StoreError& e) {
  spdlog::error(
      "durable table could not be read — refusing to treat it as empty; entries will not load and "
      "every write to this table is now refused until a restart reads it successfully; uri={} "
      "error={}",
      uri, e.message());
}

void log_table_corrupt(std::string_view uri, const wire::Error& e) {
  spdlog::error(
      "durable table is corrupt — starting empty, existing entries will not load, and every write "
      "is refused so the stored object is preserved for recovery; uri={} error={}",
      uri, e.message());
}

store::StoreError table_write_refusal(std::string_view uri) {
  return store::StoreError::io_error(std::make_error_code(std::errc::operation_not_permitted),
                                     PersistedRecordUnavailable{std::string(uri)}.message());
}

}  // namespace quorvane::coordinator::internal
