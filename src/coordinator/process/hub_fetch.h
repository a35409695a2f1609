// Fetches a model's files from the model hub into a directory: the
// repository's file list at the revision (which also names the commit), then
// every file, each written whole before it takes its name. Blocking: run it
// on the blocking pool.
//
//   auto commit = fetch_from_hub(store::endpoint_from_env(), {"org/model", "main"}, dir,
//                                [](const FetchEvent& e) { ... });
//
// A file name from the list is used only when it stays inside the directory
// (relative, no "." or ".." segment, no empty segment, no backslash).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "coordinator/options/start_error.h"
#include "coordinator/process/provision.h"

namespace quorvane::coordinator {

// The commit the files were fetched at, or the first failure.
std::expected<std::string, StartError> fetch_from_hub(
    std::string_view endpoint, const HubOrigin& origin, const std::filesystem::path& dir,
    const std::function<void(const FetchEvent&)>& progress);

// Whether a listed file name stays inside the model directory.
bool safe_repo_file_name(std::string_view name);

}  // namespace quorvane::coordinator
