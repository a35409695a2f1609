#include "node/runtime/cold_load.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "node/host/host_probes.h"
#include "node/host/thermal.h"
#include "node/runtime/runtime_log.h"
#include "protocol/heartbeat.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

std::string_view trim(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

constexpr nanoseconds kDefaultAllowance = std::chrono::seconds(300);

}  // namespace

nanoseconds ColdLoadKeepalive::stall_allowance_of(std::optional<std::string> value) {
  if (!value) return kDefaultAllowance;
  std::string t(trim(*value));
  if (t.empty()) return kDefaultAllowance;
  char* end = nullptr;
  double secs = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(secs) || secs <= 0) return kDefaultAllowance;
  secs = std::min(secs, 86'400.0);
  return nanoseconds(static_cast<int64_t>(std::llround(secs * 1e9)));
}

ColdLoadKeepalive ColdLoadKeepalive::from_env(nanoseconds beat_interval) {
  return ColdLoadKeepalive{beat_interval,
                           stall_allowance_of(env_text("QUORVANE_COLD_LOAD_KEEPALIVE_S"))};
}

std::function<void(uint64_t)> ColdLoadProgress::restore_sized() const {
  return [share = share](uint64_t bytes) {
    share->expected_total.store(bytes, std::memory_order_relaxed);
    share->bump();
  };
}

nanoseconds cold_load_budget(uint64_t expected_total, nanoseconds stall_allowance) {
  nanoseconds by_size = std::chrono::seconds(expected_total / 50'000'000);
  return std::max(by_size, stall_allowance);
}

ColdLoadBeat ColdLoadBeat::start(asio::any_io_executor ex, OutboundTransport out,
                                 protocol::JobId job, uint64_t epoch, ColdLoadKeepalive keepalive,
                                 std::shared_ptr<ProgressShare> share,
                                 std::shared_ptr<RuntimeClock> clock, ThermalFn thermal) {
  ColdLoadBeat beat;
  beat.shared_ = std::make_shared<Shared>();
  beat.shared_->ex = ex;
  if (!thermal) thermal = [] { return thermal::current(); };
  protocol::TrainHeartbeat tmpl;
  tmpl.job_id = job;
  tmpl.epoch = epoch;
  tmpl.idle_keepalive = true;
  auto shared = beat.shared_;
  asio::co_spawn(
      ex,
      [out = std::move(out), tmpl, keepalive, share = std::move(share), clock = std::move(clock),
       thermal = std::move(thermal), shared, job, epoch]() -> asio::awaitable<void> {
        uint64_t seen = share->counter->load();
        auto last_progress = clock->now_monotonic();
        bool paused = false;
        for (;;) {
          auto now = clock->now_monotonic();
          if (uint64_t c = share->counter->load(); c != seen) {
            seen = c;
            last_progress = now;
          }
          auto budget = cold_load_budget(share->expected_total.load(), keepalive.stall_allowance);
          auto still = now > last_progress ? now - last_progress : nanoseconds(0);
          auto state = thermal();
          {
            std::lock_guard g(shared->mu);
            if (shared->stopped) co_return;
            if (still < budget) {
              if (paused) {
                paused = false;
                runtime_log().info("cold load moving again: beating job={} epoch={}",
                                   job.to_string(), epoch);
              }
              auto beat = tmpl;
              beat.thermal = state;
              if (!out.send(protocol::msg::TrainHeartbeat{beat})) co_return;
            } else if (!paused) {
              paused = true;
              runtime_log().warn(
                  "cold load made no progress within its budget: its beats stop job={} epoch={} "
                  "still_secs={} budget_secs={}",
                  job.to_string(), epoch,
                  std::chrono::duration_cast<std::chrono::seconds>(still).count(),
                  std::chrono::duration_cast<std::chrono::seconds>(budget).count());
            }
          }
          co_await clock->sleep(keepalive.beat_interval);
          auto cs = co_await asio::this_coro::cancellation_state;
          if (cs.cancelled() != asio::cancellation_type::none) co_return;
        }
      },
      asio::bind_cancellation_slot(shared->cancel.slot(), asio::detached));
  return beat;
}

void ColdLoadBeat::stop() {
  if (!shared_) return;
  {
    std::lock_guard g(shared_->mu);
    if (shared_->stopped) return;
    shared_->stopped = true;
  }
  // The signal is emitted on the task's own executor; it lives on with the
  // task, which holds `shared_`.
  asio::post(shared_->ex, [s = shared_] { s->cancel.emit(asio::cancellation_type::all); });
}

std::optional<TestColdLoadDelay> TestColdLoadDelay::parse(
    const std::optional<std::array<uint8_t, 32>>& seed, std::optional<std::string> value) {
  if (!seed || !value) return std::nullopt;
  std::string_view v = trim(*value);
  std::vector<std::string_view> fields;
  for (;;) {
    auto c = v.find(':');
    fields.push_back(v.substr(0, c));
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
  if (fields.size() < 2 || fields.size() > 3) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string want{kHex[(*seed)[0] >> 4], kHex[(*seed)[0] & 15]};
  std::string first(fields[0]);
  for (char& ch : first) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (first != want) return std::nullopt;
  std::string_view ms = trim(fields[1]);
  if (!ms.empty() && ms.front() == '+') ms.remove_prefix(1);
  uint64_t n = 0;
  auto r = std::from_chars(ms.data(), ms.data() + ms.size(), n);
  if (ms.empty() || r.ec != std::errc() || r.ptr != ms.data() + ms.size() || n == 0 ||
      n > static_cast<uint64_t>(std::chrono::milliseconds::max().count())) {
    return std::nullopt;
  }
  TestColdLoadDelay d{std::chrono::milliseconds(n), false};
  if (fields.size() == 3) {
    if (trim(fields[2]) != "stall") return std::nullopt;
    d.stall = true;
  }
  return d;
}

std::optional<TestColdLoadDelay> TestColdLoadDelay::for_node(
    const std::optional<std::array<uint8_t, 32>>& seed) {
  return parse(seed, env_text("QUORVANE_TEST_COLD_LOAD_DELAY"));
}

}  // namespace quorvane::node
