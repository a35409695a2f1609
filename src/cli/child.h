// Child processes started by verbs (the dashboard's npm, the evaluation
// harness). A child never inherits the owner's secrets, API keys or tokens:
// its environment is this process's with those variables removed. A child
// may run in a process group of its own so that stopping it stops everything
// it started.
//
//   ChildSpec spec{.program = "npm", .args = {"run", "dev"}, .cwd = dir,
//                  .set_env = {{"NEXT_PUBLIC_QUORVANE_API_URL", url}}, .own_group = true};
//   auto child = spawn_child(spec);          // error: could not start
//   child->kill_group(); child->wait();
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvane::cli {

struct ChildSpec {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  std::filesystem::path cwd;  // empty: this process's
  std::vector<std::pair<std::string, std::string>> set_env;
  bool own_group = false;
};

// True for variables that carry secrets: the owner's proof and secret
// (QUORVANE_OWNER_*), API keys, access and serve tokens, the credentials
// path, and any name ending in _TOKEN, _API_KEY, _SECRET or _PASSWORD.
bool is_secret_env(std::string_view name);

// `env` ("NAME=value" entries) without secrets, with `set` applied.
std::vector<std::string> child_environment(
    const std::vector<std::string>& env,
    const std::vector<std::pair<std::string, std::string>>& set);

class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), own_group_(o.own_group_) {}
  Child& operator=(Child&& o) noexcept {
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = o.own_group_;
    return *this;
  }
  // A child still running is killed (with its group) and reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  // SIGKILL to the child's process group (or the child alone without one).
  void kill_group();
  // Blocks until the child ends; its wait status as an exit code
  // (128 + signal for a signal). Call on the blocking pool.
  int wait();

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
};

// Starts the child; an error when the program cannot be found or executed.
std::expected<Child, std::error_code> spawn_child(const ChildSpec& spec);

// "exit status: N" or "signal: N" for a wait() result.
std::string describe_exit(int code);

}  // namespace quorvane::cli
