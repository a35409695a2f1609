#include "crypto/sodium_init.h"

#include <sodium.h>

#include "base/panic.h"

namespace quorvane::crypto::internal {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) throw Panic("libsodium failed to initialise");
    return true;
  }();
  (void)ready;
}

}  // namespace quorvane::crypto::internal
