#include "coordinator/serve/serve_loop.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "coordinator/construct/coordinator_state.h"
#include "coordinator/process/env_secs.h"
#include "coordinator/serve/bg_tasks.h"
#include "coordinator/serve/shutdown_watch.h"
#include "coordinator/supervise/task_errors.h"

namespace quorvane::coordinator {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::chrono::seconds nonce_sweep_period(uint64_t nonce_ttl_secs) {
  return std::chrono::seconds(std::clamp<uint64_t>(nonce_ttl_secs, 60, 3600));
}

std::chrono::seconds hero_tick_period() {
  return std::chrono::seconds(env_u64_secs("QUORVANE_HERO_TICK_SECS").value_or(2));
}

std::chrono::milliseconds obs_snapshot_interval() {
  // Same reading as a number of seconds: digits, an optional "+", not 0.
  return std::chrono::milliseconds(env_u64_secs("QUORVANE_OBS_SNAPSHOT_MS").value_or(500));
}

namespace {

constexpr std::string_view kSnapshot = "snapshot";

bool has_store(const CoordinatorState& s) { return s.store != nullptr; }
// The chain settlement configuration stands for the on-chain settler.
bool has_settler(const CoordinatorState& s) { return s.config.vyre.has_value(); }
bool has_governance(const CoordinatorState& s) {
  return s.config.vyre && s.config.vyre->governance.has_value();
}

}  // namespace

std::vector<LoopPlan> planned_loops(const CoordinatorState& s) {
  std::vector<LoopPlan> out;
  if (has_store(s)) {
    out.push_back({"consumed-nonce-sweep", nonce_sweep_period(s.config.login.nonce_ttl_secs)});
    out.push_back({kSnapshot, 15s});
  }
  if (s.config.checkpoint_store_base && s.config.checkpoint_retention_sweep_secs > 0) {
    out.push_back(
        {"checkpoint-retention", std::chrono::seconds(s.config.checkpoint_retention_sweep_secs)});
  }
  out.push_back({"call-deadlines", 5s});
  out.push_back({"epoch-topup", 15s});
  out.push_back({"user-save-pruner", 5s});
  out.push_back({"warm-hold", 10s});
  out.push_back({"routing-maintenance", 60s});
  if (has_settler(s)) {
    const uint64_t epoch = std::max<uint64_t>(s.config.vyre->epoch_secs, 1);
    out.push_back({"settlement", std::chrono::seconds(std::min<uint64_t>(epoch, 60))});
  }
  if (has_governance(s)) out.push_back({"governance-reconcile", 300s});
  if (has_settler(s)) out.push_back({"settlement-reconcile", 300s});
  out.push_back({"handoff", 30s});
  out.push_back({"rollout-drain", 30s});
  out.push_back({"drain_ack", 2s});
  out.push_back({"owner-reread", 5s});
  out.push_back({"unsettled-sweep", 5s});
  if (s.serving_source) out.push_back({"delivery-stall", 30s});
  out.push_back({"autoscale", 15s});
  out.push_back({"reattestation", 60s});
  out.push_back({"node-health", 10s});
  out.push_back({"adapter-idle", 60s});
  if (s.config.reaper.enabled) {
    out.push_back({"reaper", std::max<std::chrono::steady_clock::duration>(
                                 s.config.reaper.tick, std::chrono::milliseconds(1))});
  }
  out.push_back({"hero-aggregate", hero_tick_period()});
  out.push_back({"obs-snapshot", obs_snapshot_interval()});
  return out;
}

namespace {

// The probe of the serving model's public hub. Without a serving source the
// answer is "off" at once; the hub reader itself is not part of this build.
asio::awaitable<void> probe_serving_hub(std::shared_ptr<CoordinatorState> state) {
  if (!state->serving_source) {
    spdlog::debug("serving hub probe: off (no serving source)");
  } else {
    spdlog::debug(
        "serving hub probe: the hub reader is not part of this build; nodes read from "
        "the coordinator");
  }
  co_return;
}

asio::awaitable<void> boot_loads(CoordinatorState& s) {
  co_await s.load_membership();
  co_await s.load_published_models();
  (void)co_await s.load_job_resume();  // the loader reports its own failure
  co_await s.load_durable_tables();
  co_await s.load_run_history(true, true);
  (void)co_await s.reconcile_persisted_jobs_at_boot();
}

// Which of the waited events ended the serving phase.
enum Ended : int { kStop = 0, kWs = 1, kHttp = 2 };
using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int,
                                                               std::optional<StartError>)>;

// A task outside the background list: its strand and its cancellation.
struct Listener {
  explicit Listener(asio::any_io_executor ex) : strand(std::move(ex)) {}
  // The caller's executor (already serialised where it matters).
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  std::atomic<bool> aborted{false};

  static void abort(const std::shared_ptr<Listener>& l) {
    l->aborted.store(true);
    asio::post(l->strand, [l] { l->signal.emit(asio::cancellation_type::terminal); });
  }
};

std::shared_ptr<Listener> spawn_listener(asio::any_io_executor ex,
                                         std::shared_ptr<EndChannel> ended, Ended which,
                                         std::string_view task_name,
                                         asio::awaitable<std::expected<void, std::string>> work) {
  auto l = std::make_shared<Listener>(ex);
  asio::co_spawn(
      l->strand, std::move(work),
      asio::bind_cancellation_slot(
          l->signal.slot(),
          [l, ended, which, task_name](std::exception_ptr e, std::expected<void, std::string> r) {
            std::optional<StartError> err;
            if (e) {
              if (l->aborted.load()) {
                err.emplace(TaskCancelled{task_name});
              } else {
                spdlog::error("the {} task failed internally", task_name);
                err.emplace(TaskPanicked{task_name});
              }
            } else if (!r) {
              err.emplace(std::move(r.error()));
            }
            ended->try_send(boost::system::error_code(), static_cast<int>(which), std::move(err));
          }));
  return l;
}

}  // namespace

namespace {

struct ServeArgs {
  std::shared_ptr<CoordinatorState> state;
  Warmup warmup;
  std::function<void()> ready;
  asio::awaitable<void> stop;
  ServeOptions options;
};

asio::awaitable<std::expected<void, StartError>> run_serve(std::shared_ptr<ServeArgs> args) {
  std::shared_ptr<CoordinatorState> state = std::move(args->state);
  Warmup warmup = std::move(args->warmup);
  std::function<void()> ready = std::move(args->ready);
  asio::awaitable<void> stop = std::move(args->stop);
  ServeOptions options = std::move(args->options);
  args.reset();
  auto ex = co_await asio::this_coro::executor;
  auto counters = options.counters ? options.counters : std::make_shared<PanicCounters>();
  std::shared_ptr<NodePlane> plane =
      options.plane ? options.plane : std::make_shared<RefusingNodePlane>();
  // Starting.
  if (ready) ready();
  auto watch = std::make_unique<ShutdownWatch>();
  BgTasks tasks;
  tasks.spawn(ex, "hub-probe", probe_serving_hub(state));

  // Booting: the durable loads first, one after another; none ends the run.
  if (has_store(*state)) co_await boot_loads(*state);
  if (state->config.checkpoint_store_base && state->config.checkpoint_retention_sweep_secs == 0) {
    spdlog::warn(
        "checkpoint retention sweep is DISABLED (--checkpoint-retention-sweep-secs 0) — only "
        "superseded save versions are deleted from the checkpoint store, which grows by one model "
        "copy per job assembled");
  }
  for (const LoopPlan& loop : planned_loops(*state)) {
    if (loop.name == "checkpoint-retention") {
      spdlog::info("checkpoint retention sweep enabled period_secs={}",
                   state->config.checkpoint_retention_sweep_secs);
    }
    TickFactory tick = unbuilt_tick(loop.name);
    if (loop.name == kSnapshot) {
      tick = [state] { return state->snapshot_tick(); };
    }
    tasks.spawn(ex, loop.name,
                periodic_loop(loop.name, loop.period, watch->subscribe(), counters, tick));
  }
  if (options.on_started) options.on_started(tasks.names());

  // Opening: a gate that cannot be finished ends the run with nothing drained.
  auto planes = co_await warmup.finish();
  if (!planes) {
    tasks.abort_all();
    watch.reset();
    co_return std::unexpected(StartError(planes.error().message()));
  }
  auto ended = std::make_shared<EndChannel>(ex, 3);
  auto ws =
      spawn_listener(ex, ended, kWs, "ws listener", plane->serve_ws(std::move(planes->ws), state));
  std::shared_ptr<Listener> http;
  if (planes->http) {
    http = spawn_listener(ex, ended, kHttp, "http listener",
                          plane->serve_http(std::move(*planes->http), state));
  }
  auto stopper = std::make_shared<Listener>(ex);
  asio::co_spawn(
      stopper->strand, std::move(stop),
      asio::bind_cancellation_slot(stopper->signal.slot(), [ended](std::exception_ptr e) {
        if (e) {
          // Dropped at the drain, or it failed: a
          // stop condition that cannot be watched
          // stops the coordinator.
          ended->try_send(boost::system::error_code(), static_cast<int>(kStop), std::nullopt);
          return;
        }
        ended->try_send(boost::system::error_code(), static_cast<int>(kStop), std::nullopt);
      }));

  // Serving until stop.
  std::expected<void, StartError> result;
  auto [ec, which, err] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec && which == kStop) {
    spdlog::info("shutdown signal received — draining background loops and flushing state");
  } else if (!ec && err) {
    result = std::unexpected(std::move(*err));
  }

  // Draining.
  Listener::abort(stopper);
  const DrainCounts told = plane->notify_draining(*state);
  spdlog::info("broadcast coordinator-draining notice before shutdown nodes={} clients={}",
               told.nodes, told.clients);
  watch->set();
  if (!co_await tasks.wait_all(options.drain_limit)) {
    spdlog::warn(
        "background loops did not drain in time — proceeding to final flush timeout_secs={}",
        std::chrono::duration_cast<std::chrono::seconds>(options.drain_limit).count());
  }
  Listener::abort(ws);
  if (http) Listener::abort(http);
  if (has_store(*state)) {
    const bool flushed = co_await state->flush_durable_state();
    if (flushed) {
      spdlog::info("final durable snapshot written — coordinator stopped cleanly");
    } else {
      // What is on disk is older than what the coordinator held: the stop
      // is not clean, and the run says so.
      spdlog::error("final durable snapshot failed — the state base holds an older copy");
      if (result) {
        result = std::unexpected(StartError(
            "the final durable flush failed: the state base may hold an older copy of the "
            "coordinator's state (see the warnings above)"));
      }
    }
  }
  co_await tasks.abort_and_await();
  counters->report_at_shutdown();
  counters->cancel_detached();
  co_return result;
}

}  // namespace

// Not a coroutine itself: the inputs go into one named handle first, so the
// coroutine never takes a class-type temporary as a parameter.
asio::awaitable<std::expected<void, StartError>> serve_state(
    std::shared_ptr<CoordinatorState> state, Warmup warmup, std::function<void()> ready,
    asio::awaitable<void> stop, ServeOptions options) {
  auto args = std::make_shared<ServeArgs>(ServeArgs{
      std::move(state), std::move(warmup), std::move(ready), std::move(stop), std::move(options)});
  return run_serve(std::move(args));
}

}  // namespace quorvane::coordinator
