#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/panic.h"

namespace quorvane::platform {

namespace {

struct Override {
  RandomSourceFn fn = nullptr;
  void* ctx = nullptr;
};
std::mutex g_override_mu;
Override g_override;

Override current_override() {
  std::lock_guard lock(g_override_mu);
  return g_override;
}

std::expected<void, std::string> system_fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> try_fill_random(std::span<uint8_t> out) {
  const Override o = current_override();
  for (size_t off = 0; off < out.size(); off += kMaxRandomRequest) {
    auto piece = out.subspan(off, std::min(kMaxRandomRequest, out.size() - off));
    auto r = o.fn ? o.fn(piece, o.ctx) : system_fill(piece);
    if (!r) return r;
  }
  return {};
}

void fill_random(std::span<uint8_t> out, std::string_view context) {
  auto r = try_fill_random(out);
  if (!r) throw Panic(std::string(context) + r.error());
}

void set_random_source_for_testing(RandomSourceFn fn, void* ctx) {
  std::lock_guard lock(g_override_mu);
  g_override = Override{fn, ctx};
}

}  // namespace quorvane::platform
