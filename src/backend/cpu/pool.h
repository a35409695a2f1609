// The process-wide data-parallel pool as the CPU layers use it. Work is cut
// into chunks whose boundaries never depend on the thread count except where
// a caller asks for `pool_threads()` explicitly, and every chunk writes its
// own output range, so results are the same bits at any thread count.
//
//   parallel_chunks(rows, [&](size_t r) { compute_row(r); });
#pragma once

#include <cstddef>
#include <functional>

namespace quorvane::backend::cpu {

// Threads the pool may use for the calling context (at least 1).
size_t pool_threads();

// Runs fn(i) for every i in [0, n), spread over the pool. Each call must
// touch only its own outputs.
void parallel_chunks(size_t n, const std::function<void(size_t)>& fn);

}  // namespace quorvane::backend::cpu
