#include "node/transport/clock.h"

namespace quorvane::node {

namespace {
class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  std::optional<uint64_t> unix_secs() const override {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return std::nullopt;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
};
}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace quorvane::node
