#include "crypto/random_bytes.h"

#include "platform/random.h"

namespace quorvane::crypto {

void fill_random_bytes(std::span<uint8_t> out) {
  platform::fill_random(out, "OS RNG unavailable: ");
}

}  // namespace quorvane::crypto
