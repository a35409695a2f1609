#include "node/runtime/main_loop.h"

#include <string.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <thread>
#include <variant>
#include <vector>

#include "base/hex.h"
#include "crypto/ed25519.h"
#include "node/host/env_switches.h"
#include "node/runtime/runtime_log.h"
#include "node/runtime/status_server.h"
#include "node/transport/watch.h"
#include "platform/random.h"
#include "protocol/protocol_version.h"

namespace quorvane::node {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Result = std::expected<void, NodeError>;
using std::chrono::seconds;

// ---------------------------------------------------------------- start-up

std::string_view AttestationMode::name() const {
  switch (kind) {
    case Kind::kStub:
      return "stub";
    case Kind::kSelfProvisioned:
      return "self-provisioned";
    case Kind::kBundle:
      return "bundle";
    case Kind::kSecureEnclave:
      return "secure-enclave";
    case Kind::kAppAttest:
      return "app-attest";
  }
  return "stub";
}

seconds capped_backoff(seconds base, uint32_t n) {
  uint64_t mult = uint64_t{1} << std::min<uint32_t>(n, 16);
  return seconds(std::min<uint64_t>(static_cast<uint64_t>(base.count()) * mult, 300));
}

asio::awaitable<void> await_shutdown_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  boost::system::error_code ec;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

namespace {

// Waits until cancelled.
asio::awaitable<void> forever() {
  WakeSignal never;
  for (;;) {
    co_await never.wait(never.arm());
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

enum class Winner {
  kSession,
  kWake,
  kGracefulDrain,
  kUpgrade,
  kSleepDrain,
  kUpdateDrain,
  kStop,
  kHold
};

struct Outcome {
  Winner who = Winner::kSession;
  Result result{};
  protocol::TooSmall too_small{};
};

asio::awaitable<Outcome> branch(Winner who, asio::awaitable<void> a) {
  co_await std::move(a);
  co_return Outcome{who};
}

uint32_t saturating_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

std::string secs_text(seconds s) { return std::to_string(s.count()) + "s"; }

void wipe(std::array<uint8_t, 32>& a) { explicit_bzero(a.data(), a.size()); }

// The two watcher tasks' cancellation, kept alive by the tasks themselves.
struct Watchers {
  asio::cancellation_signal shutdown;
  asio::cancellation_signal stop;
  void abort() {
    shutdown.emit(asio::cancellation_type::all);
    stop.emit(asio::cancellation_type::all);
  }
};

}  // namespace

asio::awaitable<Result> run_stage_loop_powered(NodeConfig config, NodeRuntime rt) {
  auto ex = co_await asio::this_coro::executor;
  auto& hooks = rt.hooks;
  auto clock = rt.clock ? rt.clock : asio_runtime_clock();
  auto power = rt.power ? rt.power : std::make_shared<NoPowerEvents>();

  // Start-up.
  if (hooks.prepare_or_confirm_upgrade) {
    if (auto r = hooks.prepare_or_confirm_upgrade(); !r) co_return r;
  }
  if (hooks.running_build) {
    if (auto r = hooks.running_build(); !r) co_return r;
  }
  if (!config.keep_decrypt_cache && hooks.clear_decrypt_once_cache)
    hooks.clear_decrypt_once_cache();

  std::array<uint8_t, 32> identity_seed{};
  std::array<uint8_t, 32> data_key{};
  if (config.identity_seed) {
    identity_seed = *config.identity_seed;
    data_key = *config.identity_seed;
  } else {
    platform::fill_random(identity_seed, "could not retrieve random bytes for the identity key: ");
    platform::fill_random(data_key, "could not retrieve random bytes for the data key: ");
  }
  const std::array<uint8_t, 32> identity_public = crypto::ed25519_public(identity_seed);
  const protocol::NodeId node_id = protocol::NodeId::make();
  const std::string nid = node_id.to_string();

  if (config.serving_budgets) {
    const auto& b = *config.serving_budgets;
    runtime_log().info(
        "serving budgets node_id={} physical_bytes={} working_set_bytes={} slider_bytes={} "
        "reserve_bytes={} device_bytes={} total_bytes={}",
        nid, b.physical_bytes, b.working_set_bytes, config.free_mem_bytes, b.reserve_bytes,
        b.device_bytes, b.total_bytes);
  }

  // Status endpoint.
  StatusSink* sink = rt.status_sink ? rt.status_sink.get() : status::current();
  if (auto addr = status::normalize_socket_addr(config.status_socket)) {
    auto initial = NodeStatusSnapshot::initial(config.coordinator_url, hex_encode(identity_public),
                                               config.chip, config.city, config.free_mem_bytes);
    std::shared_ptr<StatusSink> handle = rt.status_sink;
    if (handle) {
      handle->replace(std::move(initial));
    } else {
      handle = status::init(std::move(initial));
    }
    sink = handle.get();
    auto bound = co_await spawn_status_server(*addr, handle);
    if (!bound) {
      runtime_log().warn("local status endpoint failed to bind — continuing without it error={}",
                         bound.error().message);
    }
  }

  // Peer endpoint settings (a bad setting stops start-up).
  auto disabled = peer_transport_disabled_from_env();
  if (!disabled) co_return std::unexpected(NodeError::other(disabled.error().message()));
  std::optional<protocol::PeerTransportAdvert> advert;
  std::optional<PeerEndpoint> peer;
  if (config.peer_transport_off || *disabled) {
    runtime_log().info("peer transport set to the coordinator: the peer endpoint is disabled");
  } else {
    auto env_advert = peer_transport_from_env();
    if (!env_advert) co_return std::unexpected(NodeError::other(env_advert.error().message()));
    std::expected<PeerEndpoint, std::string> started =
        std::unexpected(std::string("no peer endpoint in this node"));
    if (hooks.start_peer_endpoint) {
      started = co_await hooks.start_peer_endpoint(node_id, identity_public);
    }
    if (started) {
      runtime_log().info("peer endpoint started");
      peer = std::move(*started);
      advert = merge_peer_transport(peer->bound_advert, *env_advert);
    } else {
      runtime_log().warn(
          "peer endpoint disabled — peer traffic goes through the coordinator relay error={}",
          started.error());
    }
  }

  seconds connect_backoff = 1s;
  uint32_t failures = 0;
  uint32_t refusals = 0;
  auto carry = std::make_shared<CarryRecord>();

  auto shutdown = std::make_shared<OnceSignal>();
  auto stop = std::make_shared<OnceSignal>();
  auto watchers = std::make_shared<Watchers>();
  {
    auto fn =
        hooks.shutdown_signal ? hooks.shutdown_signal : [] { return await_shutdown_signal(); };
    asio::co_spawn(
        ex,
        [fn, shutdown, watchers]() -> asio::awaitable<void> {
          co_await fn();
          auto cs = co_await asio::this_coro::cancellation_state;
          if (cs.cancelled() == asio::cancellation_type::none) shutdown->fire();
        },
        asio::bind_cancellation_slot(watchers->shutdown.slot(), asio::detached));
    auto stop_fn = hooks.stop ? hooks.stop : [] { return forever(); };
    asio::co_spawn(
        ex,
        [stop_fn, stop, watchers]() -> asio::awaitable<void> {
          co_await stop_fn();
          auto cs = co_await asio::this_coro::cancellation_state;
          if (cs.cancelled() == asio::cancellation_type::none) stop->fire();
        },
        asio::bind_cancellation_slot(watchers->stop.slot(), asio::detached));
  }

  std::optional<std::string> app_attest_socket;
  if (config.attestation && config.attestation->kind == AttestationMode::Kind::kAppAttest &&
      hooks.app_attest_socket) {
    app_attest_socket = hooks.app_attest_socket();
  }

  // A flag turned true: the caller leaves with success.
  auto flags = [shutdown, stop]() -> asio::awaitable<void> {
    co_await (shutdown->wait() || stop->wait());
  };
  // A backoff sleep; false when a flag won.
  auto backoff = [&](seconds d) -> asio::awaitable<bool> {
    auto r = co_await (clock->sleep(d) || flags());
    co_return r.index() == 0;
  };

  Result result{};
  bool too_small_hold = false;

  for (bool leave = false; !leave;) {
    status::set_state(NodeRunState::kConnecting, sink);
    auto [upgrade_tx, upgrade_rx] = make_chan<protocol::UpgradeAvailable>();

    ConnectOptions opts = rt.connect_options;
    opts.pin = config.coordinator_spki;
    opts.upgrades = upgrade_tx;
    auto dialed = co_await (Transport::connect(config.coordinator_url, std::move(opts)) || flags());
    if (dialed.index() != 0) break;
    auto& connected = std::get<0>(dialed);
    if (!connected) {
      runtime_log().warn("coordinator unreachable — retrying node_id={} error={} backoff={}", nid,
                         connected.error().message(), secs_text(connect_backoff));
      if (!co_await backoff(connect_backoff)) break;
      connect_backoff = std::min(connect_backoff * 2, kConnectBackoffCap);
      continue;
    }
    connect_backoff = 1s;
    std::unique_ptr<Transport> transport = std::move(*connected);
    if (peer) transport->set_peer_links(peer->links);

    SessionContext ctx{config, identity_seed,     identity_public, data_key, node_id, *transport,
                       advert, app_attest_socket, clock,           power,    carry};
    Transport& t = *transport;
    auto watch = [&](const Watch& w, Winner who) { return branch(who, w ? w(t) : forever()); };
    auto session_branch = [&]() -> asio::awaitable<Outcome> {
      // GCC 12 mishandles a co_await inside a braced co_return.
      Outcome o{Winner::kSession};
      o.result = co_await rt.session->run(ctx);
      co_return o;
    };
    auto upgrade_branch = [&]() -> asio::awaitable<Outcome> {
      if (!hooks.auto_upgrade) {
        co_await forever();
        co_return Outcome{Winner::kUpgrade};
      }
      Outcome o{Winner::kUpgrade};
      o.result = co_await hooks.auto_upgrade(std::move(upgrade_rx));
      co_return o;
    };
    auto sleep_branch = [&]() -> asio::awaitable<Outcome> {
      if (hooks.suspend_drain) {
        co_await hooks.suspend_drain(*power, t);
      } else {
        co_await forever();
      }
      co_return Outcome{Winner::kSleepDrain};
    };
    auto hold_branch = [&]() -> asio::awaitable<Outcome> {
      if (!hooks.hold) {
        co_await forever();
        co_return Outcome{Winner::kHold};
      }
      Outcome o{Winner::kHold};
      o.too_small = co_await hooks.hold(t);
      co_return o;
    };
    // Without a drain of its own, the shutdown signal ends the session.
    auto graceful = hooks.graceful_drain ? watch(hooks.graceful_drain, Winner::kGracefulDrain)
                                         : branch(Winner::kGracefulDrain, shutdown->wait());
    auto raced = co_await (session_branch() || watch(hooks.wake_from_suspend, Winner::kWake) ||
                           std::move(graceful) || upgrade_branch() || sleep_branch() ||
                           watch(hooks.update_drain, Winner::kUpdateDrain) ||
                           branch(Winner::kStop, stop->wait()) || hold_branch());
    Outcome won = std::visit([](auto& o) { return std::move(o); }, raced);
    // The losers are gone; the session's link goes with its transport.
    transport.reset();

    std::optional<seconds> sleep_for;
    bool reread = false;
    protocol::AdmissionRefusal refusal_reason;
    switch (won.who) {
      case Winner::kSession: {
        if (won.result) {
          runtime_log().info("coordinator connection closed — reconnecting node_id={}", nid);
          failures = refusals = 0;
          break;
        }
        const NodeError& e = won.result.error();
        if (e.find<Disconnected>()) {
          runtime_log().info("coordinator disconnect — reconnecting node_id={}", nid);
          failures = refusals = 0;
        } else if (e.restore_refusal_kind()) {
          runtime_log().warn(
              "handoff restore failed — releasing the slot and rejoining the pool node_id={} "
              "error={} refusal={} backoff_secs=10",
              nid, e.chain_text(), *e.restore_refusal_kind());
          failures = refusals = 0;
          sleep_for = 10s;
        } else if (e.find<SlotFailed>()) {
          uint32_t n = failures;
          failures = saturating_inc(n);
          refusals = 0;
          sleep_for = capped_backoff(10s, n);
          runtime_log().warn(
              "slot rejected — rejoining the pool after a backoff node_id={} error={} failures={} "
              "backoff_secs={}",
              nid, e.chain_text(), failures, sleep_for->count());
        } else if (auto* c = e.find<ClockSkewRefused>()) {
          runtime_log().warn(
              "clock refused — rejoining after a backoff node_id={} error={} backoff_secs=60", nid,
              e.chain_text());
          failures = refusals = 0;
          status::clock_refused(c->reject.skew_secs, c->reject.bound_secs, sink);
          sleep_for = 60s;
        } else if (auto* a = e.find<AdmissionRefused>()) {
          failures = 0;
          uint32_t n = refusals;
          refusals = saturating_inc(n);
          sleep_for = capped_backoff(60s, n);
          runtime_log().warn(
              "offer refused at admission — rejoining after a backoff node_id={} error={} "
              "refusals={} backoff_secs={}",
              nid, e.chain_text(), refusals, sleep_for->count());
          status::admission_refused(a->reason, sink);
          refusal_reason = a->reason;
          reread =
              config.attestation_reader &&
              !std::holds_alternative<protocol::admission_refusal::BelowUplinkFloor>(a->reason) &&
              !std::holds_alternative<protocol::admission_refusal::DegenerateKey>(a->reason);
        } else {
          runtime_log().warn("node session failed node_id={} error={}", nid, e.chain_text());
          result = std::unexpected(e);
          leave = true;
        }
        break;
      }
      case Winner::kWake:
        runtime_log().info(
            "wake from suspend — dropping stale session, re-attesting and rejoining node_id={}",
            nid);
        failures = 0;
        break;
      case Winner::kSleepDrain:
        runtime_log().info("after a drain for sleep — rejoining node_id={}", nid);
        failures = 0;
        break;
      case Winner::kGracefulDrain:
        runtime_log().info("graceful drain complete — exiting node_id={}", nid);
        leave = true;
        break;
      case Winner::kUpgrade:
        if (!won.result) {
          // Returned at once: the watchers run on until the process ends.
          wipe(identity_seed);
          wipe(data_key);
          co_return won.result;
        }
        runtime_log().info("auto-upgrade drain complete — exiting current session node_id={}", nid);
        leave = true;
        break;
      case Winner::kUpdateDrain:
        break;  // never completes
      case Winner::kStop:
        runtime_log().info("in-process stop — leaving session node_id={}", nid);
        leave = true;
        break;
      case Winner::kHold: {
        const auto& ts = won.too_small;
        runtime_log().warn(
            "refused by the coordinator: too small for the serving model, not reconnecting "
            "node_id={} stages={} device_need={} total_need={} device_budget={} total_budget={}",
            nid, ts.stages, ts.device_need, ts.total_need, ts.device_budget, ts.total_budget);
        status::refused(NodeRefusal{ts}, sink);
        if (status::normalize_socket_addr(config.status_socket)) {
          too_small_hold = true;
        } else {
          result = std::unexpected(NodeError(TooSmallRefused{ts}));
        }
        leave = true;
        break;
      }
    }
    if (leave) break;
    if (sleep_for && !co_await backoff(*sleep_for)) break;
    if (reread) {
      auto read = co_await (config.attestation_reader() || flags());
      if (read.index() != 0) break;
      AttestationMode mode = std::get<0>(read);
      bool changed = !config.attestation || *config.attestation != mode;
      runtime_log().info(
          "attestation mode read again after the refusal node_id={} mode={} changed={}", nid,
          mode.name(), changed);
      config.attestation = mode;
    }
  }

  // Leaving.
  if (too_small_hold) co_await flags();
  watchers->abort();
  if (peer && peer->shutdown) co_await peer->shutdown();
  wipe(identity_seed);
  wipe(data_key);
  co_return result;
}

NodeExit exit_for(const Result& result) {
  if (result) return {0, {}};
  const NodeError& e = result.error();
  if (auto* t = e.find<TooSmallRefused>()) {
    runtime_log().warn("node exiting: too small for the serving model error={}", t->message());
    return {78, {}};
  }
  if (auto* v = e.find<VersionRefused>(); v && v->required != protocol::kProtocolVersion) {
    int code = v->required < protocol::kProtocolVersion ? 75 : 76;
    runtime_log().warn("node exiting: refused for another protocol version error={} code={}",
                       v->message(), code);
    return {code, "Error: " + e.debug() + "\n"};
  }
  return {1, "Error: " + e.debug() + "\n"};
}

int run_node_runtime(std::function<asio::awaitable<Result>()> work) {
  asio::io_context ioc;
  std::optional<Result> result;
  // The loop and the branches it races share one strand, so the session and
  // the watchers never run at the same time on two threads.
  asio::co_spawn(asio::make_strand(ioc), std::move(work), [&](std::exception_ptr ep, Result r) {
    if (ep) {
      result = std::unexpected(NodeError::other("the node's main task failed"));
    } else {
      result = std::move(r);
    }
    ioc.stop();
  });
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& th : threads) th.join();
  if (!result) result = std::unexpected(NodeError::other("the node's main task did not finish"));
  NodeExit exit = exit_for(*result);
  if (!exit.stderr_text.empty()) std::fputs(exit.stderr_text.c_str(), stderr);
  return exit.code;
}

}  // namespace quorvane::node
