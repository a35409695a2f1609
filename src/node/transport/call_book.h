// CallBook: deadlines of client-driven primitive calls that carry a time
// budget, measured from their arrival on the coordinator link, with the time
// the node's call clock was paused credited back while the stage is working
// and the node is neither draining nor about to leave.
//
//   stamp_arrival(book, frame);                  // the coordinator reader, every frame
//   auto d = call_deadline(book, call);          // the stage loop
//   if (d && clock.now() >= d->at()) give_up();
//   { auto pause = CallClockPause::begin(book); resume_flush(); }
//   note_sent(book, frame);                      // the coordinator writer, every frame
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "node/transport/clock.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

inline constexpr uint64_t kMaxCallBudgetSecs = 2'592'000;  // 30 days
inline constexpr std::chrono::seconds kWorkingFresh{10};
inline constexpr uint64_t kLeavingLeadSecs = 180;

struct CallEntry {
  MonoTime arrived;
  MonoTime deadline;
  MonoDuration paused_at_start{0};
};

struct CallBookState {
  std::optional<uint64_t> leaving_from;
  bool drain_announced = false;
  MonoDuration paused_total{0};
  std::optional<MonoTime> paused_since;
  std::optional<MonoTime> working_since;
  std::optional<MonoTime> last_working;
  std::map<uint64_t, CallEntry> calls;
};

class CallBook {
 public:
  explicit CallBook(std::shared_ptr<const Clock> clock = nullptr)
      : clock_(clock ? std::move(clock) : system_clock()) {}
  const Clock& clock() const { return *clock_; }

  // One working beat of the stage.
  void note_working();
  CallBookState state() const {
    std::lock_guard g(mu);
    return s;
  }

  mutable std::mutex mu;
  CallBookState s;

 private:
  std::shared_ptr<const Clock> clock_;
};

// What a call's holder keeps.
class StartDeadline {
 public:
  // The instant by which the call must be done, with any credit.
  MonoTime at() const;

  std::shared_ptr<CallBook> book;
  MonoTime arrived;
  MonoTime deadline;
  MonoDuration paused_at_start{0};
};

// A budgeted primitive frame: sweep due entries and (re)stamp the call.
void stamp_arrival(CallBook& book, const protocol::TrainMsg& m);
// The call's deadline; nothing without a budget; due now when never stamped.
std::optional<StartDeadline> call_deadline(const std::shared_ptr<CallBook>& book,
                                           const protocol::PrimitiveCall& call);
void finish_call(CallBook& book, uint64_t call_id);
// enter_drain ends credit for good; a join offer's available_until sets the
// planned leaving time (minus 180 s, the earliest one wins).
void note_sent(CallBook& book, const protocol::TrainMsg& m);

// Pauses the call clock from the first begin to the first drop.
class CallClockPause {
 public:
  static CallClockPause begin(std::shared_ptr<CallBook> book);
  CallClockPause(CallClockPause&&) = default;
  ~CallClockPause();

 private:
  explicit CallClockPause(std::shared_ptr<CallBook> b) : book_(std::move(b)) {}
  std::shared_ptr<CallBook> book_;
};

}  // namespace quorvane::node
