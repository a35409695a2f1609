// Makes sure libsodium is initialised once before any of its functions run.
#pragma once

namespace quorvane::crypto::internal {

void ensure_sodium();

}  // namespace quorvane::crypto::internal
