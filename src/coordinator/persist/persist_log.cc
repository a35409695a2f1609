#include "coordinator/persist/persist_log.h"

#include <spdlog/spdlog.h>

namespace quorvane::coordinator {

spdlog::logger& persist_log() { return *spdlog::default_logger_raw(); }

}  // namespace quorvane::coordinator
