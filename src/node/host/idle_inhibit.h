// Whether something on the host holds idle sleep off: the Linux stand-in for
// the PreventUserIdleSystemSleep power assertion is a logind inhibitor lock
// in "block" mode whose `what` names "idle" or "sleep", read with logind's
// ListInhibitors over D-Bus.
//
//   Reliability r = detect_reliability({}, idle_sleep_inhibited());
#pragma once

#include <optional>
#include <string>

namespace quorvane::node {

// False when no such lock is held, and when the bus or logind cannot be
// asked. `bus_address` names a bus; the system bus without one.
bool idle_sleep_inhibited(const std::optional<std::string>& bus_address = std::nullopt);

}  // namespace quorvane::node
