// The background node's pid file and `node down`: the pid file holds the
// daemon's process id; `node down` signals it only when the pid names a
// live process that is our node daemon (the same program, run as
// "node run"), never 0, a negative id (a process group) or a pid that the
// system has since given to another program.
//
//   auto line = node_down(home / "node", current_exe_path());
//   std::cout << line << "\n";
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::node {

inline constexpr const char* kPidFileName = "quorvane-node.pid";

// The pid recorded in the node folder's pid file: trimmed, a signed 32-bit
// decimal; nothing when unreadable or malformed.
std::optional<pid_t> read_pid(const std::filesystem::path& node_dir);

// The running program's path (/proc/self/exe resolved).
std::string current_exe_path();

// True when `pid` is above 1, alive, runs the program at `exe_path` (also
// when that file was replaced since) and was started as "node run".
bool is_node_daemon(pid_t pid, const std::string& exe_path);

// Stops the daemon named by the pid file with SIGTERM and removes the pid
// file; returns the line to print. Never fails.
std::string node_down(const std::filesystem::path& node_dir, const std::string& exe_path);

}  // namespace quorvane::node
