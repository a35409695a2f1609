// Whole seconds from the environment, for the coordinator's time-outs that
// only an environment variable sets.
//
//   if (auto s = env_u64_secs("QUORVANE_INFER_TIMEOUT_SECS")) config.infer_timeout_secs = *s;
#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::coordinator {

// The variable `name` when it is valid UTF-8 and an unsigned decimal number
// greater than 0: an optional leading "+", digits only, no spaces, no
// overflow. Absent, unparsable, negative and zero give none.
std::optional<uint64_t> env_u64_secs(const char* name);

}  // namespace quorvane::coordinator
