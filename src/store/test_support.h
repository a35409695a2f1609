// Helpers shared by the store tests and benchmarks: running a coroutine to
// completion, temporary directories, free loopback ports, child servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::store::testing {

// An io_context for the awaiting side and a pool for blocking work.
struct AsyncHarness {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{4};

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  }
  boost::asio::any_io_executor blocking() { return pool.get_executor(); }
};

inline std::filesystem::path temp_dir(const std::string& tag) {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() /
           ("qv_store_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A loopback port that was free a moment ago.
inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

inline std::string find_program(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (c.find('/') != std::string::npos) {
      if (::access(c.c_str(), X_OK) == 0) return c;
      continue;
    }
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    p += ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      auto full = p.substr(start, end - start) + "/" + c;
      if (::access(full.c_str(), X_OK) == 0) return full;
      start = end + 1;
    }
  }
  return {};
}

// A child process started with argv, killed (SIGTERM then SIGKILL) on drop.
class ChildServer {
 public:
  ChildServer() = default;
  ChildServer(const std::vector<std::string>& argv, int port, const std::filesystem::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The server goes with the test process, also when that one crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      FILE* f = std::fopen(log.c_str(), "w");
      if (f) {
        ::dup2(::fileno(f), 1);
        ::dup2(::fileno(f), 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (port_open(port)) {
        ready_ = true;
        return;
      }
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ChildServer(ChildServer&& o) noexcept : pid_(std::exchange(o.pid_, -1)), ready_(o.ready_) {}
  ChildServer& operator=(ChildServer&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    ready_ = o.ready_;
    return *this;
  }
  ~ChildServer() { stop(); }
  bool ready() const { return ready_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace quorvane::store::testing

#include <atomic>
#include <functional>
#include <mutex>

namespace quorvane::store::testing {

// A loopback HTTP server whose answers are raw bytes written by a handler,
// so tests can send any status, header, lying length or cut body.
class ScriptedServer {
 public:
  struct Request {
    std::string method, target, head, body;
    std::string header(std::string_view name) const {
      std::string lower_head;
      for (char c : head)
        lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string key = "\r\n" + std::string(name) + ":";
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = lower_head.find(key);
      if (at == std::string::npos) return {};
      auto start = at + key.size();
      auto end = head.find("\r\n", start);
      std::string v = head.substr(start, end - start);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      return v;
    }
  };
  // Writes the answer to `fd`; `read_body` false leaves the body unread.
  using Handler = std::function<void(const Request&, int fd)>;

  explicit ScriptedServer(Handler h, bool read_body = true)
      : handler_(std::move(h)), read_body_(read_body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() {
    std::lock_guard l(mu_);
    return seen_;
  }

  static void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  static std::string answer(int status, std::string_view body,
                            std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           std::string(extra_headers) + "\r\n" + std::string(body);
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Request r;
      std::string buf;
      char tmp[65536];
      while (buf.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        r.head = buf.substr(0, end + 2);
        r.body = buf.substr(end + 4);
        auto sp1 = r.head.find(' ');
        auto sp2 = r.head.find(' ', sp1 + 1);
        r.method = r.head.substr(0, sp1);
        r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
        auto cl = r.header("content-length");
        size_t want = cl.empty() ? 0 : std::stoull(cl);
        while (read_body_ && r.body.size() < want) {
          ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
          if (n <= 0) break;
          r.body.append(tmp, static_cast<size_t>(n));
        }
        {
          std::lock_guard l(mu_);
          seen_.push_back(r);
        }
        handler_(r, c);
      }
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  Handler handler_;
  bool read_body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> seen_;
};

}  // namespace quorvane::store::testing

namespace quorvane::store::testing {

// nginx serving `dir`/www on loopback ports it picks, with extra server-block
// configuration. Not ready() when the nginx binary is missing.
class NginxServer {
 public:
  // `servers`: one text per server block (listen lines are added); "{PORT0}",
  // "{PORT1}", ... inside them are replaced by the chosen ports.
  NginxServer(const std::filesystem::path& dir, std::vector<std::string> servers) {
    binary_ = find_program({"/usr/sbin/nginx", "nginx"});
    if (binary_.empty()) return;
    for (size_t i = 0; i < servers.size(); ++i) ports_.push_back(free_port());
    std::filesystem::create_directories(dir / "www");
    std::filesystem::create_directories(dir / "tmp");
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    conf += "error_log " + (dir / "error.log").string() + " warn;\n";
    conf += "pid " + (dir / "nginx.pid").string() + ";\n";
    conf += "events { worker_connections 256; }\nhttp {\n  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string("  ") + t + "_temp_path " + (dir / "tmp" / t).string() + ";\n";
    }
    conf += "  default_type application/octet-stream;\n  sendfile on;\n";
    for (size_t i = 0; i < servers.size(); ++i) {
      std::string body = servers[i];
      for (size_t p = 0; p < ports_.size(); ++p) {
        std::string tag = "{PORT" + std::to_string(p) + "}";
        for (size_t at; (at = body.find(tag)) != std::string::npos;) {
          body.replace(at, tag.size(), std::to_string(ports_[p]));
        }
      }
      conf += "  server {\n    listen 127.0.0.1:" + std::to_string(ports_[i]) + ";\n    root " +
              (dir / "www").string() + ";\n    absolute_redirect off;\n" + body + "\n  }\n";
    }
    conf += "}\n";
    write_text(dir / "nginx.conf", conf);
    child_ = ChildServer({binary_, "-p", dir.string(), "-e", (dir / "error.log").string(), "-c",
                          (dir / "nginx.conf").string()},
                         ports_.empty() ? 0 : ports_.back(), dir / "stderr.log");
  }
  bool found() const { return !binary_.empty(); }
  bool ready() const { return child_.ready(); }
  int port(size_t i = 0) const { return ports_.at(i); }
  std::string origin(size_t i = 0) const { return "http://127.0.0.1:" + std::to_string(port(i)); }

 private:
  std::string binary_;
  std::vector<int> ports_;
  ChildServer child_;
};

}  // namespace quorvane::store::testing
