#include "coordinator/persist/write_fence.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <vector>

#include "base/panic.h"
#include "coordinator/persist/fenced_store.h"
#include "coordinator/persist/test_support.h"

namespace quorvane::coordinator {
namespace {
namespace asio = boost::asio;
using testing::LogCapture;
using testing::Runtime;
using testing::TempDir;

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(WriteFence, OpenFenceAdmitsManyWritersOfEverySeamAtOnce) {
  WriteFence fence;
  std::vector<FenceGuard> guards;
  for (int i = 0; i < 1000; ++i) {
    auto g = fence.enter(static_cast<Seam>(i % 4));
    ASSERT_TRUE(g.has_value());
    guards.push_back(std::move(*g));
  }
  EXPECT_EQ(fence.active(), 1000u);
  guards.clear();
  EXPECT_EQ(fence.active(), 0u);
  EXPECT_EQ(fence.refused(), 0u);
}

TEST(WriteFence, EntriesAfterCloseAreRefusedCountedAndLogged) {
  Runtime rt;
  LogCapture log;
  WriteFence fence;
  rt.run(fence.close());
  const Seam seams[] = {Seam::kWal, Seam::kRecordBook, Seam::kManifest};
  for (int i = 0; i < 3; ++i) {
    auto g = fence.enter(seams[i]);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().seam, seams[i]);
    EXPECT_EQ(fence.refused(), static_cast<uint64_t>(i + 1));
  }
  const std::string text = log.text();
  EXPECT_EQ(
      log.count("state-base write refused: this coordinator is stopped and freed its state base"),
      3u);
  EXPECT_NE(text.find("seam=wal refused=1"), std::string::npos) << text;
  EXPECT_NE(text.find("seam=record_book refused=2"), std::string::npos) << text;
  EXPECT_NE(text.find("seam=manifest refused=3"), std::string::npos) << text;
}

TEST(WriteFence, RefusalMessagesAndForms) {
  StateBaseStopped s{Seam::kRecordBook};
  EXPECT_EQ(s.message(),
            "this coordinator is stopped and has freed its state base: its record_book writes "
            "nothing more");
  EXPECT_EQ(s.debug(), "StateBaseStopped { seam: RecordBook }");
  IoError io = StateBaseStopped{Seam::kWal}.to_io_error();
  EXPECT_EQ(io.kind, IoErrorKind::kOther);
  EXPECT_EQ(io.stopped, Seam::kWal);
  EXPECT_EQ(io.message, StateBaseStopped{Seam::kWal}.message());
}

TEST(WriteFence, CloseWaitsForHeldGuardsAndRefusesEntriesMeanwhile) {
  Runtime rt;
  WriteFence fence;
  auto a = fence.enter(Seam::kWal);
  auto b = fence.enter(Seam::kRecordBook);
  ASSERT_TRUE(a && b);
  bool closed = false;
  std::optional<bool> entered_while_closing;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await fence.close();
          closed = true;
        },
        asio::detached);
    co_await sleep_ms(5);
    entered_while_closing = fence.enter(Seam::kManifest).has_value();
    EXPECT_FALSE(closed);
    a->release();
    co_await sleep_ms(5);
    EXPECT_FALSE(closed);
    b->release();
    co_await sleep_ms(5);
    EXPECT_TRUE(closed);
  }());
  EXPECT_TRUE(closed);
  EXPECT_EQ(entered_while_closing, false);
}

TEST(WriteFence, CloseTwiceAndConcurrentlyBothReturn) {
  Runtime rt;
  WriteFence fence;
  auto g = fence.enter(Seam::kWal);
  int closes = 0;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await fence.close();
            ++closes;
          },
          asio::detached);
    }
    co_await sleep_ms(5);
    EXPECT_EQ(closes, 0);
    g->release();
    co_await sleep_ms(5);
    co_await fence.close();
    ++closes;
  }());
  EXPECT_EQ(closes, 3);
}

// A store whose put waits for the test before it writes.
class SlowStore final : public Store {
 public:
  explicit SlowStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  int puts = 0;
  asio::awaitable<StoreResult<void>> put(std::string key, std::vector<uint8_t> bytes) override {
    ++puts;
    co_await sleep_ms(20);
    co_return co_await inner_->put(std::move(key), std::move(bytes));
  }
  asio::awaitable<StoreResult<std::vector<uint8_t>>> get(std::string key) override {
    return inner_->get(std::move(key));
  }
  asio::awaitable<StoreResult<std::vector<std::string>>> list(std::string prefix) override {
    return inner_->list(std::move(prefix));
  }
  asio::awaitable<StoreResult<void>> remove(std::string key) override {
    return inner_->remove(std::move(key));
  }

 private:
  std::shared_ptr<Store> inner_;
};

TEST(FencedStore, ReadsServeAfterCloseWritesAreRefusedWithoutCallingTheStore) {
  Runtime rt;
  TempDir dir;
  auto disk = std::make_shared<LocalDiskStore>(dir.path(), rt.blocking());
  auto slow = std::make_shared<SlowStore>(disk);
  WriteFence fence;
  FencedStore store(slow, fence);
  const std::string key = "a/b.json";
  rt.run([&]() -> asio::awaitable<void> {
    auto put = co_await store.put(key, std::vector<uint8_t>(1, 'x'));
    EXPECT_TRUE(put.has_value());
    co_await fence.close();
    auto refused = co_await store.put(key, std::vector<uint8_t>(1, 'y'));
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreError::Kind::kIo);
    EXPECT_EQ(refused.error().io.stopped, Seam::kDurableStore);
    EXPECT_TRUE(
        refused.error().message().ends_with(std::string("durable_store writes nothing more")));
    EXPECT_TRUE(
        refused.error().message().starts_with(std::string("i/o: this coordinator is stopped")));
    auto del = co_await store.remove(key);
    EXPECT_FALSE(del.has_value());
    auto got = co_await store.get(key);
    EXPECT_EQ(got.value(), std::vector<uint8_t>{'x'});
    auto keys = co_await store.list(std::string("a/"));
    EXPECT_EQ(keys.value(), std::vector<std::string>{key});
  }());
  EXPECT_EQ(slow->puts, 1);
}

TEST(FencedStore, WriteOfAnAbandonedCallerFinishesAndCloseWaitsForIt) {
  Runtime rt;
  TempDir dir;
  auto disk = std::make_shared<LocalDiskStore>(dir.path(), rt.blocking());
  auto slow = std::make_shared<SlowStore>(disk);
  WriteFence fence;
  auto store = std::make_shared<FencedStore>(slow, fence);
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The caller is cancelled by a timeout long before the slow put ends.
    asio::cancellation_signal cancel;
    asio::co_spawn(ex, store->put(std::string("k"), std::vector<uint8_t>(1000, 'z')),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await sleep_ms(1);
    cancel.emit(asio::cancellation_type::terminal);
    co_await fence.close();
    // close returned only after the write ended: the object is whole.
    auto got = co_await disk->get(std::string("k"));
    EXPECT_EQ(got.value().size(), 1000u);
  }());
}

// A store whose put breaks an invariant.
class PanickingStore final : public Store {
 public:
  asio::awaitable<StoreResult<void>> put(std::string, std::vector<uint8_t>) override {
    throw Panic("broken invariant");
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<std::vector<uint8_t>>> get(std::string key) override {
    co_return std::unexpected(StoreError::not_found(key));
  }
  asio::awaitable<StoreResult<std::vector<std::string>>> list(std::string) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<StoreResult<void>> remove(std::string) override { co_return StoreResult<void>{}; }
};

TEST(FencedStore, AFaultInsideTheWrappedStoreReachesTheCallerAndLeavesTheFence) {
  Runtime rt;
  WriteFence fence;
  FencedStore store(std::make_shared<PanickingStore>(), fence);
  EXPECT_THROW(rt.run(store.put(std::string("k"), std::vector<uint8_t>(1, 'x'))), Panic);
  EXPECT_EQ(fence.active(), 0u);
  rt.run(fence.close());
}

TEST(LocalDiskStore, KeysThatEscapeTheRootAreRefused) {
  Runtime rt;
  TempDir dir;
  LocalDiskStore store(dir.path() / "root", rt.blocking());
  const std::vector<std::string> keys = {"../x", "/etc/passwd", "a/../../x", ""};
  const std::string missing_key = "nope.json";
  rt.run([&]() -> asio::awaitable<void> {
    for (const std::string& key : keys) {
      auto r = co_await store.put(key, std::vector<uint8_t>(1, '1'));
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().kind, StoreError::Kind::kUriEscapesRoot);
      }
    }
    auto missing = co_await store.get(missing_key);
    EXPECT_EQ(missing.error().message(), std::string("not found: nope.json"));
  }());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

}  // namespace
}  // namespace quorvane::coordinator
