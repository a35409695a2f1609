#include "node/runtime/status.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>

#include "node/runtime/runtime_clock.h"

namespace quorvane::node {

std::pair<std::string, uint64_t> StatusSink::line() const {
  std::shared_lock g(mu_);
  return {status_line(snap_), version_};
}

uint64_t StatusSink::now_ms() { return unix_millis_now(); }

namespace status {

namespace {
std::mutex g_init_mu;
std::shared_ptr<StatusSink> g_sink;
std::atomic<StatusSink*> g_current{nullptr};
std::atomic<uint64_t> g_compression_fallbacks{0};

template <class F>
void edit(StatusSink* sink, F&& f) {
  if (sink) sink->update(std::forward<F>(f));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

StatusSink* current() { return g_current.load(std::memory_order_acquire); }

std::shared_ptr<StatusSink> init(NodeStatusSnapshot initial) {
  std::lock_guard g(g_init_mu);
  if (!g_sink) {
    g_sink = std::make_shared<StatusSink>(std::move(initial));
    g_current.store(g_sink.get(), std::memory_order_release);
  }
  return g_sink;
}

std::optional<std::string> normalize_socket_addr(std::optional<std::string> addr) {
  if (!addr) return std::nullopt;
  size_t b = 0, e = addr->size();
  while (b < e && is_space((*addr)[b])) ++b;
  while (e > b && is_space((*addr)[e - 1])) --e;
  if (b == e) return std::nullopt;
  return addr->substr(b, e - b);
}

void set_state(NodeRunState s, StatusSink* sink) {
  edit(sink, [&](NodeStatusSnapshot& r) { r.state = s; });
}
void set_job(std::optional<JobStatus> job, StatusSink* sink) {
  edit(sink, [&](NodeStatusSnapshot& r) { r.job = job; });
}
void offered(StatusSink* sink) {
  edit(sink, [](NodeStatusSnapshot& r) {
    r.state = NodeRunState::kJoining;
    r.clock_skew.reset();
    r.admission_refused.reset();
  });
}
void refused(NodeRefusal refusal, StatusSink* sink) {
  edit(sink, [&](NodeStatusSnapshot& r) {
    r.state = NodeRunState::kRefused;
    r.refused = refusal;
    r.hold = false;
    r.prep.reset();
  });
}
void clock_refused(int64_t skew_secs, uint64_t bound_secs, StatusSink* sink) {
  edit(sink, [&](NodeStatusSnapshot& r) {
    r.state = NodeRunState::kConnecting;
    r.clock_skew = protocol::ClockSkewReject{skew_secs, bound_secs};
  });
}
void admission_refused(protocol::AdmissionRefusal refusal, StatusSink* sink) {
  if (auto* u = std::get_if<protocol::admission_refusal::UnblessedBinary>(&refusal)) {
    std::string clean;
    for (char c : u->binary_hash) {
      if (clean.size() == 64) break;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) break;
      clean += c;
    }
    u->binary_hash = std::move(clean);
  }
  edit(sink, [&](NodeStatusSnapshot& r) {
    r.state = NodeRunState::kConnecting;
    r.admission_refused = refusal;
  });
}
void publish_heartbeat(const protocol::TrainHeartbeat& beat, StatusSink* sink) {
  TelemetrySnapshot t;
  t.steps_completed = beat.steps_completed;
  t.tokens_per_s = beat.tokens_per_s;
  uint32_t bits = std::bit_cast<uint32_t>(beat.local_loss);
  if (bits >= 1 && bits <= 0x7F7FFFFFu) t.local_loss = beat.local_loss;
  t.grad_norm = beat.grad_norm;
  t.mem_pressure = beat.mem_pressure;
  t.peak_mem_bytes = beat.peak_mem_bytes;
  t.flops = beat.flops;
  t.thermal = beat.thermal;
  edit(sink, [&](NodeStatusSnapshot& r) {
    r.telemetry = t;
    r.serving_telemetry = false;
  });
}
void clear_telemetry(StatusSink* sink) {
  edit(sink, [](NodeStatusSnapshot& r) {
    r.telemetry.reset();
    r.serving_telemetry = false;
  });
}
void set_update_drain(std::optional<UpdateDrainStatus> d, StatusSink* sink) {
  edit(sink, [&](NodeStatusSnapshot& r) { r.update_drain = d; });
}
void begin_hold(StatusSink* sink) {
  edit(sink, [](NodeStatusSnapshot& r) {
    r.state = NodeRunState::kPreparing;
    r.hold = true;
    r.prep.reset();
  });
}
void end_hold(bool clear_slot_failure, StatusSink* sink) {
  edit(sink, [&](NodeStatusSnapshot& r) {
    r.hold = false;
    r.prep.reset();
    r.state = NodeRunState::kJoining;
    if (clear_slot_failure) r.slot_failure.reset();
  });
}
void drop_hold(StatusSink* sink) {
  edit(sink, [](NodeStatusSnapshot& r) { r.hold = false; });
}
void begin_fetch(std::optional<DiskFigure> disk, uint64_t done_bytes, uint64_t total_bytes,
                 StatusSink* sink) {
  edit(sink, [&](NodeStatusSnapshot& r) {
    r.prep = SlotPrep{PrepPhase::kFetch, done_bytes, total_bytes, disk, r.hold};
  });
}
void report_prep(PrepPhase phase, uint64_t done_bytes, uint64_t total_bytes, StatusSink* sink) {
  edit(sink, [&](NodeStatusSnapshot& r) {
    std::optional<DiskFigure> disk = r.prep ? r.prep->disk : std::nullopt;
    r.prep = SlotPrep{phase, done_bytes, total_bytes, disk, r.hold};
  });
}
void prep_disk(DiskFigure disk, StatusSink* sink) {
  edit(sink, [&](NodeStatusSnapshot& r) {
    if (r.prep) r.prep->disk = disk;
  });
}
void clear_prep(StatusSink* sink) {
  edit(sink, [](NodeStatusSnapshot& r) { r.prep.reset(); });
}
void lane_built(StatusSink* sink) {
  edit(sink, [](NodeStatusSnapshot& r) {
    r.prep.reset();
    r.slot_failure.reset();
  });
}
void slot_refused(SlotFailureKind kind,
                  std::optional<std::pair<uint64_t, uint64_t>> needed_available,
                  std::optional<DiskFigure> disk, StatusSink* sink) {
  edit(sink, [&](NodeStatusSnapshot& r) {
    SlotFailure f;
    f.kind = kind;
    if (needed_available) {
      f.needed_bytes = needed_available->first;
      f.available_bytes = needed_available->second;
    }
    if (kind == SlotFailureKind::kDisk || kind == SlotFailureKind::kDiskAllowance) {
      f.disk = disk ? disk : (r.prep ? r.prep->disk : std::nullopt);
    }
    f.hold = r.hold;
    r.slot_failure = f;
    r.prep.reset();
  });
}
void serving_ready(StatusSink* sink) {
  edit(sink, [](NodeStatusSnapshot& r) {
    if (r.state == NodeRunState::kPreparing) r.state = NodeRunState::kServing;
    r.prep.reset();
    r.slot_failure.reset();
  });
}
void serving_beat(uint32_t in_flight_rows, float tokens_per_s, protocol::ThermalState thermal,
                  StatusSink* sink) {
  edit(sink, [&](NodeStatusSnapshot& r) {
    r.in_flight_rows = in_flight_rows;
    if (!r.telemetry || r.serving_telemetry) {
      TelemetrySnapshot t;
      t.tokens_per_s = tokens_per_s;
      t.thermal = thermal;
      r.telemetry = t;
      r.serving_telemetry = true;
    }
  });
}
void serving_beat_ended(StatusSink* sink) {
  edit(sink, [](NodeStatusSnapshot& r) {
    r.in_flight_rows.reset();
    if (r.serving_telemetry) {
      r.telemetry.reset();
      r.serving_telemetry = false;
    }
  });
}
void note_compression_fallback(StatusSink* sink) {
  uint64_t n = g_compression_fallbacks.fetch_add(1, std::memory_order_relaxed) + 1;
  edit(sink, [&](NodeStatusSnapshot& r) {
    r.compression_overflow_fallbacks = std::max(r.compression_overflow_fallbacks, n);
  });
}

}  // namespace status
}  // namespace quorvane::node
