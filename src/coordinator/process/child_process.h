// Test support: runs a scenario of this test binary in a child process (the
// binary re-executed with one test selected and QV_PROCESS_CHILD naming the
// scenario), reads its standard output and error, signals it and reaps it.
//
//   Child c = Child::spawn("ProcessChild.Run", "serve", {{"QV_BIND", "127.0.0.1:0"}});
//   ASSERT_TRUE(c.wait_for_out("serving"));
//   c.signal(SIGTERM);
//   int status = c.wait_exit();     // raw waitpid status
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace quorvane::coordinator::testing {

class Child {
 public:
  static Child spawn(std::string_view test, std::string_view scenario,
                     const std::vector<std::pair<std::string, std::string>>& env) {
    Child c;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.push_back("QV_PROCESS_CHILD=" + std::string(scenario));
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + std::string(test);
    char* argv[] = {self.data(), filter.data(), nullptr};
    if (posix_spawn(&c.pid_, self.c_str(), &fa, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    c.out_fd_ = out[0];
    c.err_fd_ = err[0];
    return c;
  }

  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)),
        out_fd_(std::exchange(o.out_fd_, -1)),
        err_fd_(std::exchange(o.err_fd_, -1)),
        out_(std::move(o.out_)),
        err_(std::move(o.err_)) {}
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Reads until standard output (or error) holds `needle`, or `limit` passes.
  bool wait_for_out(std::string_view needle, std::chrono::milliseconds limit = kLimit) {
    return wait_for(out_, needle, limit);
  }
  bool wait_for_err(std::string_view needle, std::chrono::milliseconds limit = kLimit) {
    return wait_for(err_, needle, limit);
  }
  void signal(int signo) { kill(pid_, signo); }
  // Reads both streams to their end and reaps the child; the raw status.
  int wait_exit() {
    while (pump(std::chrono::milliseconds(10000))) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  static constexpr std::chrono::milliseconds kLimit{15000};

 private:
  Child() = default;

  bool wait_for(const std::string& buf, std::string_view needle, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (buf.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(left)) return buf.find(needle) != std::string::npos;
    }
    return true;
  }

  // One read from whichever stream is ready; false at the end of both or on
  // time-out.
  bool pump(std::chrono::milliseconds limit) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    int n = poll(fds, 2, static_cast<int>(limit.count()));
    if (n <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      int& fd = i == 0 ? out_fd_ : err_fd_;
      if (got <= 0) {
        close(fd);
        fd = -1;
      } else {
        (i == 0 ? out_ : err_).append(chunk, static_cast<size_t>(got));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

}  // namespace quorvane::coordinator::testing
