// The `deployments` verb: a coordinator's runtime deployments, or with
// `--cluster` its nodes' memory and co-resident models, read from the
// read-only observability endpoints with one hand-written HTTP/1.1 GET.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/error.h"

namespace quorvane::cli {

// Bounds of the request: connecting, and the whole exchange until the
// coordinator closes the connection.
struct HttpDeadlines {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
};

struct RawResponse {
  uint16_t status = 0;  // 0 when the status line does not parse
  std::string body;     // trimmed
};

// Splits a whole response at the first blank line.
std::expected<RawResponse, Error> parse_raw_response(std::string_view bytes);

// The verb's output for a 200 body: pretty JSON, the cluster view or the
// deployments table.
std::expected<std::string, Error> render_deployments(std::string_view body, bool cluster,
                                                     bool json);

boost::asio::awaitable<Result> deployments(DeploymentsArgs args, std::ostream& out,
                                           HttpDeadlines deadlines = {});

}  // namespace quorvane::cli
