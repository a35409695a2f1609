#include "protocol/heartbeat.h"

#include <cmath>

namespace quorvane::protocol {

TrainHeartbeat TrainHeartbeat::liveness(ThermalState now) const {
  TrainHeartbeat beat = *this;
  beat.idle_keepalive = true;
  beat.parked = false;
  beat.thermal = now;
  return beat;
}

namespace {

class Sanitizer {
 public:
  explicit Sanitizer(std::vector<std::string>& replaced) : replaced_(replaced) {}
  void plain(float& v, std::string_view name) {
    if (!std::isfinite(v)) {
      v = 0;
      replaced_.emplace_back(name);
    }
  }
  void optional(std::optional<float>& v, std::string_view name) {
    if (v && !std::isfinite(*v)) {
      v.reset();
      replaced_.emplace_back(name);
    }
  }

 private:
  std::vector<std::string>& replaced_;
};

}  // namespace

std::vector<std::string> sanitize_heartbeat(TrainHeartbeat& beat) {
  std::vector<std::string> replaced;
  Sanitizer s(replaced);
  s.plain(beat.local_loss, "local_loss");
  s.plain(beat.tokens_per_s, "tokens_per_s");
  s.plain(beat.mem_pressure, "mem_pressure");
  s.plain(beat.flops, "flops");
  s.optional(beat.grad_norm, "grad_norm");
  s.optional(beat.val_loss, "val_loss");
  if (auto& p = beat.profiler_event) {
    s.plain(p->step_secs, "profiler_event.step_secs");
    s.plain(p->tokens_per_s, "profiler_event.tokens_per_s");
    s.plain(p->mem_pressure, "profiler_event.mem_pressure");
    s.plain(p->input_secs, "profiler_event.input_secs");
    s.plain(p->bubble_secs, "profiler_event.bubble_secs");
    s.plain(p->fwd_bwd_secs, "profiler_event.fwd_bwd_secs");
    s.plain(p->grad_norm_secs, "profiler_event.grad_norm_secs");
    s.plain(p->opt_secs, "profiler_event.opt_secs");
  }
  if (auto& c = beat.backend_capabilities) {
    s.optional(c->memory_bandwidth_gbps, "backend_capabilities.memory_bandwidth_gbps");
    s.optional(c->compute_tflops, "backend_capabilities.compute_tflops");
  }
  if (auto& j = beat.job) {
    s.plain(j->rps, "job.rps");
    s.plain(j->latency_p50_ms, "job.latency_p50_ms");
    s.plain(j->latency_p95_ms, "job.latency_p95_ms");
    s.plain(j->latency_p99_ms, "job.latency_p99_ms");
  }
  return replaced;
}

}  // namespace quorvane::protocol
