// A small HTTP fixture server on 127.0.0.1 for tests: each connection's
// request is read whole and answered by the test's handler, which may delay
// its reply or leave the connection open. Shared by the unit tests and the
// tests that run the `quorvane` program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

class FixtureServer {
 public:
  struct Reply {
    std::string bytes;                   // written as is
    std::chrono::milliseconds delay{0};  // before writing
    bool close = true;                   // false: keep the connection open until the server stops
  };
  using Handler = std::function<Reply(const std::string& request)>;

  static Reply http(int status, std::string body, std::string reason = "X") {
    return {"HTTP/1.1 " + std::to_string(status) + " " + reason +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body};
  }

  explicit FixtureServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~FixtureServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + addr(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static std::string read_request(int fd) {
    std::string req;
    char buf[4096];
    size_t want = std::string::npos;
    while (req.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      const size_t head = req.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        size_t body = 0;
        const size_t cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) body = std::stoul(req.substr(cl + 16));
        want = head + 4 + body;
      }
    }
    return req;
  }

  void serve() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const std::string req = read_request(c);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      const Reply r = handler_(req);
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, r.delay, [this] { return stop_; })) {
          ::close(c);
          return;
        }
      }
      size_t done = 0;
      while (done < r.bytes.size()) {
        const ssize_t n = ::send(c, r.bytes.data() + done, r.bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (r.close) {
        ::close(c);
      } else {
        held_.push_back(c);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace quorvane::testing
