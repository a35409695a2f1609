#include "cli/dashboard.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>

#include "cli/runtime.h"

namespace quorvane::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kApiVar = "NEXT_PUBLIC_QUORVANE_API_URL";

std::expected<Child, Error> start_npm(const fs::path& dir, const std::string& api_url,
                                      std::vector<std::string> args) {
  const std::string shown = "npm " + args[0] + (args.size() > 1 ? " " + args[1] : std::string());
  auto child = spawn_child(ChildSpec{.program = "npm",
                                     .args = std::move(args),
                                     .cwd = dir,
                                     .set_env = {{kApiVar, api_url}},
                                     .own_group = true});
  if (!child) {
    return fail(
        fmt::format("failed to run `{}` in {}: {}", shown, dir.string(), child.error().message()));
  }
  return std::move(*child);
}

}  // namespace

std::expected<fs::path, Error> dashboard_dir() {
  if (const char* v = std::getenv("QUORVANE_DASHBOARD_DIR"); v != nullptr && *v != '\0') {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(v) / "package.json", ec)) return fs::path(v);
  }
  return fail(
      "couldn't find the dashboard. Set QUORVANE_DASHBOARD_DIR to the Next.js app dir (the one "
      "holding package.json).");
}

std::expected<Child, Error> spawn_dashboard_child(const std::string& api_url) {
  auto dir = dashboard_dir();
  if (!dir) return std::unexpected(dir.error());
  return start_npm(*dir, api_url, {"run", "dev"});
}

asio::awaitable<Result> dashboard(DashboardArgs args, std::ostream& out) {
  // Ctrl-C is ours from the start: it stops the child instead of killing us first.
  asio::signal_set interrupt(co_await asio::this_coro::executor, SIGINT);
  Child child;
  if (!args.production) {
    auto c = spawn_dashboard_child(args.coordinator);
    if (!c) co_return std::unexpected(c.error());
    child = std::move(*c);
  } else {
    out << fmt::format("dashboard: building for production (API \xe2\x86\x92 {})\xe2\x80\xa6\n",
                       args.coordinator)
        << std::flush;
    auto dir = dashboard_dir();
    if (!dir) co_return std::unexpected(dir.error());
    auto build = start_npm(*dir, args.coordinator, {"run", "build"});
    if (!build) co_return std::unexpected(build.error());
    auto builder = std::make_shared<Child>(std::move(*build));
    auto wait_build = [builder] { return builder->wait(); };
    const int code = co_await spawn_blocking(std::move(wait_build));
    if (code != 0) {
      co_return fail(
          fmt::format("`npm run build` failed in {} ({})", dir->string(), describe_exit(code)));
    }
    auto c = start_npm(*dir, args.coordinator, {"start"});
    if (!c) co_return std::unexpected(c.error());
    child = std::move(*c);
  }
  out << fmt::format("dashboard starting [{}] (API \xe2\x86\x92 {})\n",
                     args.production ? "production" : "dev", args.coordinator)
      << "  open http://localhost:3000\n"
      << "Press Ctrl-C to stop.\n"
      << std::flush;
  auto [ec, sig] = co_await interrupt.async_wait(asio::as_tuple(asio::use_awaitable));
  auto owned = std::make_shared<Child>(std::move(child));
  owned->kill_group();
  auto reap = [owned] { return owned->wait(); };
  co_await spawn_blocking(std::move(reap));
  if (ec) co_return fail(fmt::format("wait for Ctrl-C: {}", ec.message()));
  co_return Result{};
}

}  // namespace quorvane::cli
