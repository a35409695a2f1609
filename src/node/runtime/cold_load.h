// Cold-load keepalive: while a node moves a stage's weights onto the machine
// its training loop sends no heartbeats, so a beat task keeps the
// coordinator informed, but only while the load makes progress. After no
// progress for the whole budget the beats pause (one warning); progress
// resumes them (one info line).
//
//   auto share = std::make_shared<ProgressShare>();
//   auto beat = ColdLoadBeat::start(ex, transport.outbound(), job, epoch,
//                                   ColdLoadKeepalive::from_env(1s), share, clock);
//   share->bump();                      // each step of the load
//   reader.on_sized(ColdLoadProgress{share}.restore_sized());
//   beat.stop();
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "node/runtime/runtime_clock.h"
#include "node/transport/route_send.h"
#include "protocol/ids.h"
#include "protocol/vocab.h"

namespace quorvane::node {

struct ColdLoadKeepalive {
  std::chrono::nanoseconds beat_interval{std::chrono::seconds(1)};
  std::chrono::nanoseconds stall_allowance{std::chrono::seconds(300)};

  // The stall allowance from QUORVANE_COLD_LOAD_KEEPALIVE_S (decimal seconds,
  // at most one day); unset, unparsable, not finite or not positive: 300 s.
  static ColdLoadKeepalive from_env(std::chrono::nanoseconds beat_interval);
  // The same rule over a value already read.
  static std::chrono::nanoseconds stall_allowance_of(std::optional<std::string> value);
};

// A cold load's progress: a counter bumped whenever the load makes a step,
// and the expected size of the current read (0 while unknown).
struct ProgressShare {
  std::shared_ptr<std::atomic<uint64_t>> counter = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<uint64_t> expected_total{0};
  void bump() { counter->fetch_add(1, std::memory_order_relaxed); }
};

// The tenure's handle on one ProgressShare.
struct ColdLoadProgress {
  std::shared_ptr<ProgressShare> share;
  // The hook a checkpoint reader calls with the size it is about to read:
  // records it as the expected total and bumps the counter.
  std::function<void(uint64_t)> restore_sized() const;
};

// The budget of one tick: the larger of (expected bytes ÷ 50 MB/s) and the
// stall allowance.
std::chrono::nanoseconds cold_load_budget(uint64_t expected_total,
                                          std::chrono::nanoseconds stall_allowance);

class ColdLoadBeat {
 public:
  using ThermalFn = std::function<protocol::ThermalState()>;
  // Starts the beat task on `ex`; the first beat goes out at once. `thermal`
  // defaults to the host's sampler.
  static ColdLoadBeat start(boost::asio::any_io_executor ex, OutboundTransport out,
                            protocol::JobId job, uint64_t epoch, ColdLoadKeepalive keepalive,
                            std::shared_ptr<ProgressShare> share,
                            std::shared_ptr<RuntimeClock> clock, ThermalFn thermal = {});
  ColdLoadBeat(ColdLoadBeat&&) noexcept = default;
  ColdLoadBeat& operator=(ColdLoadBeat&&) noexcept = default;
  ~ColdLoadBeat() { stop(); }
  // Sets the stop flag and aborts the task; at most the tick in progress
  // still sends its beat.
  void stop();

  struct Shared {
    std::mutex mu;
    bool stopped = false;
    boost::asio::cancellation_signal cancel;
    boost::asio::any_io_executor ex;
  };

 private:
  ColdLoadBeat() = default;
  std::shared_ptr<Shared> shared_;
};

// The test switch QUORVANE_TEST_COLD_LOAD_DELAY ("0a:1500" or "0a:1500:stall"):
// it holds back the cold load of the node whose identity seed begins with
// the named byte.
struct TestColdLoadDelay {
  std::chrono::milliseconds delay{0};
  bool stall = false;
  static std::optional<TestColdLoadDelay> for_node(
      const std::optional<std::array<uint8_t, 32>>& seed);
  // The same rule over a value already read.
  static std::optional<TestColdLoadDelay> parse(const std::optional<std::array<uint8_t, 32>>& seed,
                                                std::optional<std::string> value);
};

}  // namespace quorvane::node
