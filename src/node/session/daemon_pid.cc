#include "node/session/daemon_pid.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace quorvane::node {

namespace fs = std::filesystem;

std::optional<pid_t> read_pid(const fs::path& node_dir) {
  std::ifstream in(node_dir / kPidFileName);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return static_cast<pid_t>(v);
}

std::string current_exe_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

namespace {

std::string strip_deleted(std::string p) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() && p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  return p;
}

}  // namespace

bool is_node_daemon(pid_t pid, const std::string& exe_path) {
  if (pid <= 1 || exe_path.empty()) return false;
  if (::kill(pid, 0) != 0) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  auto exe = fs::read_symlink(proc / "exe", ec);
  if (ec || strip_deleted(exe.string()) != exe_path) return false;
  std::ifstream cmd(proc / "cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(cmd, a, '\0');) args.push_back(a);
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "node" && args[i + 1] == "run") return true;
  }
  return false;
}

std::string node_down(const fs::path& node_dir, const std::string& exe_path) {
  auto pid = read_pid(node_dir);
  if (!pid) return "no provider node is running (no pidfile).";
  std::error_code ec;
  if (!is_node_daemon(*pid, exe_path)) {
    fs::remove(node_dir / kPidFileName, ec);
    return "no provider node is running (stale pidfile cleared).";
  }
  ::kill(*pid, SIGTERM);
  fs::remove(node_dir / kPidFileName, ec);
  return "sent stop to provider node (pid " + std::to_string(*pid) + ").";
}

}  // namespace quorvane::node
