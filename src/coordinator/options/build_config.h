// `build_config`: the one place where the coordinator's options are checked
// together and turned into its `CoordinatorConfig`. The checks run in one
// fixed order and the first refusal is the only one reported; nothing is
// opened, bound, locked or written (the `--apple-root` files are read).
//
//   auto config = build_config(std::move(args));
//   if (!config) return config.error();     // e.g. "unknown --owner-mode 'x' (...)"
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "coordinator/options/config.h"
#include "coordinator/options/coordinator_args.h"
#include "coordinator/options/option_table.h"
#include "coordinator/options/start_error.h"

namespace quorvane::coordinator {

// What building reads besides the options: the environment (for HF_ENDPOINT)
// and the home directory (for the default store and state bases).
struct BuildInputs {
  EnvLookup env = process_env;
  std::function<std::filesystem::path()> home;  // unset: home::home()
};

std::expected<CoordinatorConfig, StartError> build_config(CoordinatorArgs args,
                                                          const BuildInputs& inputs = {});

// Each text cut at its first ":": a bare hash, or a hash and a backend
// ("mlx", "cuda" or "cpu") that also enters the pins.
struct BlessSpecs {
  std::vector<std::string> hashes;
  std::vector<std::pair<std::string, protocol::Backend>> pins;
};
std::expected<BlessSpecs, std::string> split_bless_specs(std::vector<std::string> specs);

// True for "https://" or "http://" followed by at least one character, the
// first not "/", and no white space after the scheme.
bool is_http_url(std::string_view text);

// A serving root: trimmed; blank gives none; else exactly 64 hex digits.
std::expected<std::optional<std::array<uint8_t, 32>>, std::string> parse_serving_root(
    std::string_view option, std::string_view field, std::string_view text);

// "<org>/<name>[@<rev>]", revision "main" when none is named.
struct ServingRepo {
  std::string repo;
  std::string revision;
};
std::expected<ServingRepo, std::string> parse_serving_model_repo(std::string_view text);

// The four serving timeout options as one value, or the refusal.
std::expected<ServingTimeouts, StartError> serving_timeouts_from_flags(
    uint64_t first_token_base_secs, uint32_t prefill_ms, uint32_t decode_ms,
    std::optional<uint64_t> stream_idle_secs);

// The checkpoint gateway's URL and optional token, checked as the gateway
// client would take them; the error is the store's text.
std::expected<void, std::string> validate_checkpoint_gateway(
    std::string_view url, const std::optional<std::string>& token);

// True when the host of an `http://` URL is loopback ("localhost", 127/8, ::1).
bool http_host_is_loopback(std::string_view url);
// True when a listener address ("host:port") names a loopback host.
bool bind_is_loopback(std::string_view bind);

}  // namespace quorvane::coordinator
