// A child process appends to the log from many concurrent callers and is
// killed with SIGKILL at a random point; the replay must hold every record
// whose append was acknowledged, and nothing that no caller appended. Every
// round reopens the same log, so later rounds also start on the torn tails
// that earlier kills left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "coordinator/persist/durable_file.h"
#include "coordinator/persist/test_support.h"
#include "coordinator/persist/wal.h"

namespace quorvane::coordinator {
namespace {
namespace asio = boost::asio;

constexpr int64_t kWriterStride = 1'000'000;

// The child: `writers` callers each append first + w * stride + i for i =
// 0, 1, ... and report each acknowledged value on `ack_fd`. Never returns.
[[noreturn]] void child_main(const std::filesystem::path& base, int64_t first, int writers,
                             int ack_fd) {
  asio::io_context io;
  asio::thread_pool pool(2);
  auto wal = Wal::open(base, WriteFence{}, pool.get_executor());
  if (!wal) ::_exit(3);
  for (int w = 0; w < writers; ++w) {
    asio::co_spawn(
        io,
        [&wal, ack_fd, v = first + w * kWriterStride]() mutable -> asio::awaitable<void> {
          for (;; ++v) {
            auto r = co_await wal->append(WalTokenCredit{protocol::JobId::from_bytes({}),
                                                         protocol::NodeId::from_bytes({}), v});
            if (!r) ::_exit(4);
            if (::write(ack_fd, &v, sizeof v) != sizeof v) ::_exit(5);
          }
        },
        asio::detached);
  }
  io.run();
  ::_exit(6);
}

TEST(WalCrash, ReplayRecoversEveryAcknowledgedAppendAndNothingElse) {
  testing::TempDir dir;
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Acknowledged values of every round so far.
  std::vector<int64_t> acked_all;
  constexpr int kRounds = 30;
  int killed_mid_run = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int64_t first = int64_t{round + 1} * 1'000'000'000;
    const int writers = 1 + static_cast<int>(rng() % 32);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_main(dir.path(), first, writers, fds[1]);
    }
    ::close(fds[1]);
    // Wait for a random number of acknowledgements, then a random instant.
    const size_t want = rng() % 400;
    std::vector<int64_t> acked;
    int64_t v;
    while (acked.size() < want && ::read(fds[0], &v, sizeof v) == sizeof v) acked.push_back(v);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    while (::read(fds[0], &v, sizeof v) == sizeof v) acked.push_back(v);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended on its own, status " << status;
    ++killed_mid_run;
    acked_all.insert(acked_all.end(), acked.begin(), acked.end());

    auto bytes = read_whole_file(Wal::path_under(dir.path()));
    ASSERT_TRUE(bytes.has_value());
    const auto records = Wal::parse(*bytes);
    // Per round and writer, the values replayed in file order.
    std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> seen;
    for (const auto& rec : records) {
      const auto* c = std::get_if<WalTokenCredit>(&rec);
      ASSERT_NE(c, nullptr);
      const int64_t r = c->balance / 1'000'000'000;
      const int64_t rest = c->balance % 1'000'000'000;
      ASSERT_GE(r, 1);
      ASSERT_LE(r, round + 1) << "a value no round appended";
      seen[{r, rest / kWriterStride}].push_back(rest % kWriterStride);
    }
    // Each writer awaited every append before the next, so its replayed
    // values are exactly 0, 1, ..., n-1 in order: no gap, no repeat, no
    // stranger.
    for (const auto& [key, values] : seen) {
      for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(values[i], static_cast<int64_t>(i))
            << "round " << key.first << " writer " << key.second;
      }
    }
    for (int64_t a : acked_all) {
      const int64_t r = a / 1'000'000'000;
      const int64_t rest = a % 1'000'000'000;
      auto it = seen.find({r, rest / kWriterStride});
      ASSERT_TRUE(it != seen.end() &&
                  static_cast<int64_t>(it->second.size()) > rest % kWriterStride)
          << "acknowledged value " << a << " is missing from the replay";
    }
  }
  EXPECT_EQ(killed_mid_run, kRounds);
  EXPECT_GT(acked_all.size(), 0u);
}

}  // namespace
}  // namespace quorvane::coordinator
