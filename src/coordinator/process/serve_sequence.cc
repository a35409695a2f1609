#include "coordinator/process/serve_sequence.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "coordinator/process/env_secs.h"

namespace quorvane::coordinator {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// "host:port", "[v6]:port"; the host is a literal address or "localhost".
std::expected<tcp::endpoint, std::string> parse_addr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  uint32_t port = 0;
  if (port_text.empty() || port_text.size() > 5) {
    return std::unexpected("invalid socket address syntax");
  }
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::unexpected("invalid socket address syntax");
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::unexpected("invalid socket address syntax");
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::unexpected("invalid socket address syntax");
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

StartError bind_error(std::string_view addr, bool http, std::string cause) {
  StartError e(std::move(cause));
  if (!http) return std::move(e).context(fmt::format("bind {}", addr));
  return std::move(e).context(fmt::format(
      "bind {}: the HTTP listener (API and observability) could not be bound; give --http-bind "
      "a free address, or set it empty for a WebSocket-only coordinator",
      addr));
}

}  // namespace

void apply_environment(CoordinatorConfig& config) {
  if (auto secs = env_u64_secs("QUORVANE_INFER_TIMEOUT_SECS")) config.infer_timeout_secs = *secs;
}

std::expected<tcp::acceptor, StartError> bind_listener(asio::any_io_executor ex,
                                                       std::string_view addr, bool http) {
  auto ep = parse_addr(addr);
  if (!ep) return std::unexpected(bind_error(addr, http, ep.error()));
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(ep->protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(bind_error(addr, http, ec.message()));
  return acc;
}

asio::awaitable<std::expected<void, StartError>> serve_with_shutdown_hook(
    CoordinatorConfig config, asio::awaitable<void> shutdown, StartHook hook,
    ServeBackend& backend) {
  auto ex = co_await asio::this_coro::executor;
  // S1: what the environment changes.
  apply_environment(config);
  // S2 to S5: the state base outside the store, the call budgets, one
  // serving source, the local token.
  if (auto checked = run_start_checks(config); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // S7: the one-coordinator-per-state-base lock.
  auto locked = lock_state_base(config);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  std::optional<StateBaseLock> lock = std::move(*locked);
  const bool unguarded = !lock && effective_state_base(config).has_value();

  // S9, S10: the listeners.
  auto ws = bind_listener(ex, config.bind, /*http=*/false);
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  spdlog::info("quorvane-coordinator listening (ws) addr={}", config.bind);
  std::optional<tcp::acceptor> http;
  if (config.http_bind.empty()) {
    spdlog::info(
        "no --http-bind: running WebSocket-only (observability and the OpenAI API are off)");
  } else {
    auto bound = bind_listener(ex, config.http_bind, /*http=*/true);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    spdlog::info("quorvane-coordinator listening (http / openai + observability) addr={}",
                 config.http_bind);
    http.emplace(std::move(*bound));
  }
  // S11: where they ended up.
  ListenerAddrs addrs;
  boost::system::error_code ec;
  addrs.ws = ws->local_endpoint(ec);
  if (ec) co_return std::unexpected(StartError(ec.message()));
  if (http) {
    auto ep = http->local_endpoint(ec);
    if (!ec) addrs.http = ep;
  }
  // S12: the warm-up gate owns the listeners from here.
  const bool model = config.hf_model_dir || config.serving_model_dir;
  std::optional<std::chrono::steady_clock::duration> grace =
      model ? std::chrono::steady_clock::duration::zero()
            : std::chrono::steady_clock::duration(kBootGrace);
  Warmup warmup = Warmup::spawn_with_grace(ex, Planes{std::move(*ws), std::move(http)}, grace);

  // S8, S13 to S18: model sources and the state.
  auto built = co_await backend.build_state(config);
  if (!built) co_return std::unexpected(std::move(built.error()));
  std::shared_ptr<ServedState> state = std::move(*built);
  // S19: the state holds the lock from here.
  state->adopt_state_base_lock(std::move(lock), unguarded);

  // S20: the serve loop; S21 and S22 run whatever it returned.
  std::optional<std::expected<void, StartError>> served;
  std::exception_ptr fault;
  try {
    served.emplace(co_await backend.serve_state(std::move(hook), state, std::move(warmup), addrs,
                                                std::move(shutdown)));
  } catch (...) {
    fault = std::current_exception();
  }
  co_await state->stop_writers();
  { std::optional<StateBaseLock> released = state->take_state_base_lock(); }
  if (fault) std::rethrow_exception(fault);
  co_return std::move(*served);
}

}  // namespace quorvane::coordinator
