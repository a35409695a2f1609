// The adapter branch of `serve`: deploys a LoRA save onto the base model a
// remote coordinator serves (`serve vyre://<job>/adapters/<name> --to ...`)
// or frees such a deployment (`serve --undeploy <base>#<id> --to ...`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "cli/error.h"

namespace quorvane::cli {

inline constexpr std::chrono::seconds kAdapterBudget{960};

// True when `serve` goes to the adapter branch: --undeploy given, or the
// model is a LoRA handle (vyre://, /adapters/, no /weights/).
bool is_adapter_branch(const ServeArgs& args);

// "<base>#<id>" split at the last '#'; the id is a u32 with an optional '+'.
std::expected<std::pair<std::string, std::string>, Error> parse_undeploy(std::string_view value);

// The coordinator's HTTP API origin from `--to` (an http(s) origin or a
// host:port as given; a target name or ws URL through the active target).
std::expected<std::string, Error> api_origin(const std::optional<std::string>& to);

struct HttpAnswer {
  uint16_t status = 0;
  std::string body;  // parsed as JSON by the callers; not JSON reads as null
};

struct AdapterRequest {
  std::string method;
  std::string origin;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> json_body;
  std::optional<std::string> bearer;
  std::chrono::milliseconds budget = kAdapterBudget;
  std::string label;
  std::string hint;
};

// One HTTP request bounded by `budget`; past it "no answer within {} s: the
// {label} may still complete; {hint}".
boost::asio::awaitable<std::expected<HttpAnswer, Error>> request_within(AdapterRequest req);

// The user-facing text of a refused adapter request.
std::string refusal(std::string_view label, uint16_t status, std::string_view body);
// One line saying where a deployed adapter was loaded.
std::string lanes(std::string_view body);

boost::asio::awaitable<Result> serve_adapter(ServeArgs args, std::ostream& out,
                                             std::chrono::milliseconds budget = kAdapterBudget);

}  // namespace quorvane::cli
