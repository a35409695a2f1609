// Interoperability with an independent WebSocket implementation: Python's
// websockets library (Debian python3-websockets) as client and as server.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "transport/inbound.h"
#include "transport/outbound.h"
#include "transport/test_support.h"
#include "transport/write_loop.h"

namespace quorvane::transport {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A Python peer started by the test, killed (by its own pid) when done.
class PythonPeer {
 public:
  // Runs `script` with `args`; `data` is written to data.txt beside it,
  // whose path is the script's first argument.
  PythonPeer(const std::string& script, const std::vector<std::string>& args,
             const std::string& data = "") {
    char tmpl[] = "/tmp/qv_ws_interop_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ / "peer.py") << script;
    std::ofstream(dir_ / "data.txt") << data;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<std::string> argv_s = {"/usr/bin/python3", (dir_ / "peer.py").string(),
                                         (dir_ / "data.txt").string()};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  }
  ~PythonPeer() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    fs::remove_all(dir_);
  }
  // Collects what the peer printed so far.
  const std::string& output() {
    char buf[256];
    ssize_t n;
    while ((n = ::read(out_fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
    return out_;
  }
  // Whether the peer has exited; its status in exit_code().
  bool exited() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exited_;
  }
  int exit_code() const { return code_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  bool exited_ = false;
  int code_ = -1;
};

const char* kPythonClient = R"PY(
import asyncio, sys, websockets

async def main(url, msgs):
    async with websockets.connect(url, compression=None, max_size=None, ping_interval=None) as ws:
        await ws.send(msgs[0])
        await ws.send("a text frame the link skips")
        pong = await ws.ping(b"probe")
        await asyncio.wait_for(pong, 5)
        await ws.send(iter([msgs[1][:5], msgs[1][5:1000], msgs[1][1000:]]))
        await ws.send(bytes([200]))
        await ws.send(msgs[2])
        got = [await asyncio.wait_for(ws.recv(), 5) for _ in msgs]
        assert got == msgs, "echo mismatch"
    print("ok", flush=True)

msgs = [bytes.fromhex(h) for h in open(sys.argv[1]).read().split()]
asyncio.run(asyncio.wait_for(main(sys.argv[2], msgs), 10))
)PY";

const char* kPythonServer = R"PY(
import asyncio, websockets

async def handler(ws):
    await ws.send("a text frame the link skips")
    await ws.ping(b"probe")
    try:
        async for m in ws:
            await ws.send(m)
    except websockets.ConnectionClosed:
        pass
    print("closed", ws.close_code, flush=True)

async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, compression=None, max_size=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(10)

asyncio.run(main())
)PY";

std::vector<TestMsg> sample() {
  return {Hello{1}, Blob{2, std::vector<uint8_t>(3 << 20, 0x5a)}, Reading{-2.5f}};
}

TEST(Interop, PythonClientAgainstOurServer) {
  asio::io_context ioc;
  Listener l(ioc);
  std::string data;
  for (const auto& m : sample()) data += hex_encode(*wire::encode(m)) + "\n";
  std::vector<TestMsg> received;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await l.acceptor.async_accept(asio::use_awaitable);
        auto link = co_await accept_within(std::move(sock), 5s);
        if (!link) co_return;
        auto [tx, outbound] = LinkTx<TestMsg>::bounded((*link)->executor());
        asio::co_spawn((*link)->executor(), write_loop(*link, std::move(outbound), std::nullopt),
                       asio::detached);
        Frames<TestMsg> frames(*link);
        while (auto m = co_await frames.next()) {
          received.push_back(*m);
          (void)tx.try_send(std::move(*m));
        }
      },
      asio::detached);
  PythonPeer peer(kPythonClient, {l.url("/any/path")}, data);
  ASSERT_TRUE(drive(
      ioc, [&] { return peer.exited(); }, 15000ms));
  EXPECT_EQ(peer.exit_code(), 0);
  EXPECT_EQ(peer.output(), "ok\n");
  EXPECT_EQ(received, sample());
}

TEST(Interop, OurClientAgainstPythonServer) {
  asio::io_context ioc;
  PythonPeer peer(kPythonServer, {});
  ASSERT_TRUE(drive(
      ioc, [&] { return peer.output().find('\n') != std::string::npos; }, 10000ms))
      << "python server did not start";
  const std::string port = peer.output().substr(0, peer.output().find('\n'));
  auto link = run(ioc, connect("ws://127.0.0.1:" + port + "/"));
  ASSERT_TRUE(link && *link) << (link ? link->error().message() : "timeout");
  auto [tx, outbound] = LinkTx<TestMsg>::bounded((**link)->executor());
  asio::co_spawn((**link)->executor(), write_loop(**link, std::move(outbound), std::nullopt),
                 asio::detached);
  for (const auto& m : sample()) ASSERT_TRUE(tx.try_send(m));
  Frames<TestMsg> frames(**link);
  std::vector<TestMsg> echoed;
  for (size_t i = 0; i < sample().size(); ++i) {
    auto m = run(ioc, frames.next());
    ASSERT_TRUE(m && *m);
    echoed.push_back(**m);
  }
  EXPECT_EQ(echoed, sample());
  // Dropping the last sender makes the writer send its Close: the server's
  // loop ends on a clean close without a status code (1005).
  { auto drop = std::move(tx); }
  ASSERT_TRUE(drive(ioc, [&] {
    const std::string& out = peer.output();
    return out.find("closed") != std::string::npos && out.ends_with("\n");
  }));
  EXPECT_NE(peer.output().find("closed 1005"), std::string::npos) << peer.output();
}

}  // namespace
}  // namespace quorvane::transport
