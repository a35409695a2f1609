#include "protocol/serving_beat.h"

#include <cmath>

namespace quorvane::protocol {

std::vector<std::string> sanitize_serving_beat(ServingBeat& beat) {
  std::vector<std::string> replaced;
  auto plain = [&](float& v, std::string_view name) {
    if (!std::isfinite(v)) {
      v = 0;
      replaced.emplace_back(name);
    }
  };
  plain(beat.tokens_per_s, "tokens_per_s");
  plain(beat.row_seconds_per_s, "row_seconds_per_s");
  plain(beat.decode_tokens_per_s, "decode_tokens_per_s");
  return replaced;
}

}  // namespace quorvane::protocol
