#include "coordinator/process/env_secs.h"

#include <cstdlib>

#include "coordinator/options/text_form.h"

namespace quorvane::coordinator {

std::optional<uint64_t> env_u64_secs(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text_form::valid_utf8(v)) return std::nullopt;
  auto n = text_form::parse_decimal_u64(v);
  if (!n || *n == 0) return std::nullopt;
  return *n;
}

}  // namespace quorvane::coordinator
