#include "backend/cpu/pool.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace quorvane::backend::cpu {

size_t pool_threads() {
  int n = tbb::this_task_arena::max_concurrency();
  return n < 1 ? 1 : static_cast<size_t>(n);
}

void parallel_chunks(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || pool_threads() == 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) fn(i);
  });
}

}  // namespace quorvane::backend::cpu
