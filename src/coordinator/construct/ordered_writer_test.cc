#include "coordinator/construct/ordered_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coordinator/construct/durable_table.h"
#include "coordinator/persist/test_support.h"
#include "store/local_disk_store.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using testing::Runtime;
using testing::TempDir;

std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

// A store whose puts of chosen contents wait until released.
class SlowStore final : public store::Store {
 public:
  explicit SlowStore(store::Store& inner) : inner_(inner) {}
  std::string slow_content;
  bool released = false;
  asio::awaitable<store::StoreResult<void>> put(std::string key,
                                                std::span<const uint8_t> data) override {
    if (std::string(data.begin(), data.end()) == slow_content) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!released) {
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    co_return co_await inner_.put(std::move(key), data);
  }
  asio::awaitable<store::StoreResult<std::vector<uint8_t>>> get(std::string key) override {
    co_return co_await inner_.get(std::move(key));
  }
  asio::awaitable<store::StoreResult<std::vector<std::string>>> list(std::string p) override {
    co_return co_await inner_.list(std::move(p));
  }
  asio::awaitable<store::StoreResult<void>> remove(std::string key) override {
    co_return co_await inner_.remove(std::move(key));
  }

 private:
  store::Store& inner_;
};

TEST(OrderedWriter, AnOlderCopyNeverLandsOverANewerOne) {
  Runtime rt;
  TempDir dir;
  store::LocalDiskStore disk(dir.path(), rt.blocking());
  OrderedWriter w;
  const uint64_t older = w.ticket();
  const uint64_t newer = w.ticket();
  ASSERT_TRUE(rt.run(w.put(disk, "t.json", newer, b("new"))));
  ASSERT_TRUE(rt.run(w.put(disk, "t.json", older, b("old"))));
  EXPECT_EQ(*rt.run(disk.get("t.json")), b("new"));
  EXPECT_EQ(w.stored(), newer);
}

// Two saves of one table whose puts interleave: the first copy's put is
// still waiting to be written when the second copy is taken.
TEST(DurableTable, ConcurrentSavesKeepTheNewestCopy) {
  Runtime rt;
  TempDir dir;
  store::LocalDiskStore disk(dir.path(), rt.blocking());
  auto slow = std::make_shared<SlowStore>(disk);
  DurableTable<std::map<std::string, int>> table("t.json", slow);
  rt.run(table.load());
  slow->slow_content = R"({"a":1})";
  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool first_done = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await table.mutate([](auto& m) { m["a"] = 1; }));
          first_done = true;
        },
        asio::detached);
    asio::steady_timer t(ex, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { co_await table.mutate([](auto& m) { m["a"] = 2; }); },
        asio::detached);
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
    slow->released = true;
    while (!first_done) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  rt.run(run());
  EXPECT_EQ(*rt.run(disk.get("t.json")), b(R"({"a":2})"));
}

}  // namespace
}  // namespace quorvane::coordinator
