#include "protocol/session_messages.h"

#include <algorithm>

namespace quorvane::protocol {

uint64_t session_ready_wait_secs(uint64_t call_timeout_secs,
                                 const std::optional<SessionWarming>& last_warming) {
  const uint64_t base = std::max<uint64_t>(120, call_timeout_secs);
  if (!last_warming) return base;
  return std::max(base, last_warming->cold_load_budget_secs);
}

}  // namespace quorvane::protocol
