#include "cli/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

extern char** environ;

namespace quorvane::cli {
namespace {

constexpr std::array<std::string_view, 6> kSecretNames = {
    "QUORVANE_API_KEY",          "QUORVANE_ACCESS_TOKEN", "QUORVANE_SERVE_LOCAL_TOKEN",
    "QUORVANE_VYRE_CREDENTIALS", "QUORVANE_OWNER_SECRET", "QUORVANE_OWNER_SIGNATURE"};
constexpr std::array<std::string_view, 5> kSecretSuffixes = {"_TOKEN", "_API_KEY", "_SECRET",
                                                             "_PASSWORD", "_SECRET_KEY"};

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// The program's path: as given when it names a path, else the first
// executable match in PATH.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current directory; never search it.
    if (!dir.empty() && dir != ".") {
      std::string candidate = std::string(dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

bool is_secret_env(std::string_view name) {
  const std::string u = upper(name);
  if (u.starts_with("QUORVANE_OWNER_")) return true;
  for (auto n : kSecretNames) {
    if (u == n) return true;
  }
  for (auto s : kSecretSuffixes) {
    if (u.ends_with(s)) return true;
  }
  return false;
}

std::vector<std::string> child_environment(
    const std::vector<std::string>& env,
    const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (is_secret_env(name)) continue;
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || k == name;
    if (!replaced) out.push_back(e);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

Child::~Child() {
  if (pid_ > 0) {
    kill_group();
    wait();
  }
}

void Child::kill_group() {
  if (pid_ <= 0) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      pid_ = -1;
      return -1;
    }
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string describe_exit(int code) {
  if (code > 128) return fmt::format("signal: {}", code - 128);
  return fmt::format("exit status: {}", code);
}

std::expected<Child, std::error_code> spawn_child(const ChildSpec& spec) {
  const auto program = resolve_program(spec.program);
  if (!program) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::vector<std::string> env_in;
  for (char** e = environ; *e != nullptr; ++e) env_in.emplace_back(*e);
  const std::vector<std::string> env = child_environment(env_in, spec.set_env);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{spec.program};
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string cwd = spec.cwd.string();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(fds[0]);
    if (spec.own_group) ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      const int err = errno;
      [[maybe_unused]] auto n = ::write(fds[1], &err, sizeof err);
      ::_exit(127);
    }
    ::execve(program->c_str(), argv.data(), envp.data());
    const int err = errno;
    [[maybe_unused]] auto n = ::write(fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  if (spec.own_group) ::setpgid(pid, pid);  // closes the race with the child's own call
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status;
    ::waitpid(pid, &status, 0);
    return std::unexpected(std::error_code(child_err, std::generic_category()));
  }
  return Child(pid, spec.own_group);
}

}  // namespace quorvane::cli
