// The `dashboard` verb: runs the web dashboard project (an outside Next.js
// app) through npm, pointed at a coordinator's HTTP API, until Ctrl-C.
// The project directory must be named explicitly with
// QUORVANE_DASHBOARD_DIR: npm scripts are never run from whatever directory
// the user happens to be in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>

#include "cli/child.h"
#include "cli/command.h"
#include "cli/error.h"

namespace quorvane::cli {

// QUORVANE_DASHBOARD_DIR when it holds a regular package.json.
std::expected<std::filesystem::path, Error> dashboard_dir();

// Starts `npm run dev` in the dashboard directory with
// NEXT_PUBLIC_QUORVANE_API_URL set to `api_url`, in a process group of its own.
std::expected<Child, Error> spawn_dashboard_child(const std::string& api_url);

boost::asio::awaitable<Result> dashboard(DashboardArgs args, std::ostream& out);

}  // namespace quorvane::cli
