#include "cli/node_runtime.h"

#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "cli/node_refusal.h"
#include "cli/runtime.h"
#include "home/log.h"

namespace quorvane::cli {

namespace {

[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

void run_node_runtime(std::function<boost::asio::awaitable<Result>()> verb,
                      std::chrono::milliseconds grace) {
  Result result;
  {
    std::unique_ptr<Runtime> rt;
    try {
      rt = std::make_unique<Runtime>();
    } catch (const std::exception& e) {
      std::cerr << "Error: " << Error(e.what()).context("build the node's runtime").report()
                << "\n";
      end_process(1);
    }
    result = rt->block_on(verb());
    if (!rt->shutdown_within(grace)) {
      // Blocking work outlived the grace: leave it behind with the process.
      (void)rt.release();
    }
  }
  if (result) end_process(0);
  const Error& err = result.error();
  const NodeExit exit = node_exit_for(err);
  if (!exit.event_message.empty()) {
    auto log = home::logger("quorvane_node::runtime");
    if (exit.status == kExitTooSmall) {
      log->warn("{} error=\"{}\"", exit.event_message, err.message());
    } else {
      log->warn("{} error=\"{}\" code={}", exit.event_message, err.message(), exit.status);
    }
  }
  if (exit.print_error) std::cerr << "Error: " << err.report() << "\n";
  end_process(exit.status);
}

}  // namespace quorvane::cli
