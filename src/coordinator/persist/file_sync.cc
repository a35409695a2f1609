#include "coordinator/persist/file_sync.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quorvane::coordinator {
namespace {

std::atomic<uint64_t> g_syncs{0};
std::atomic<SyncHook> g_hook{nullptr};
std::atomic<void*> g_hook_ctx{nullptr};

}  // namespace

int sync_fd(int fd, SyncKind kind) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  if (SyncHook hook = g_hook.load(std::memory_order_acquire)) {
    if (int err = hook(fd, kind, g_hook_ctx.load(std::memory_order_acquire)); err != 0) return err;
  }
  for (;;) {
    const int rc = kind == SyncKind::kData ? ::fdatasync(fd) : ::fsync(fd);
    if (rc == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

uint64_t sync_count() { return g_syncs.load(std::memory_order_relaxed); }

void set_sync_hook_for_testing(SyncHook hook, void* ctx) {
  g_hook_ctx.store(ctx, std::memory_order_release);
  g_hook.store(hook, std::memory_order_release);
}

}  // namespace quorvane::coordinator
