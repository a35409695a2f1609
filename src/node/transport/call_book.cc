#include "node/transport/call_book.h"

#include <limits>

#include "node/transport/node_log.h"

namespace quorvane::node {

namespace {

constexpr MonoDuration kMaxDuration = MonoDuration::max();

MonoDuration sat_add(MonoDuration a, MonoDuration b) {
  return a > kMaxDuration - b ? kMaxDuration : a + b;
}

MonoDuration total_pause(const CallBookState& s, MonoTime at) {
  MonoDuration t = s.paused_total;
  if (s.paused_since && at > *s.paused_since) t = sat_add(t, at - *s.paused_since);
  return t;
}

// deadline + credit, keeping the bare deadline on overflow.
MonoTime credited(MonoTime deadline, MonoDuration credit) {
  if (credit <= MonoDuration::zero()) return deadline;
  if (deadline.time_since_epoch() > kMaxDuration - credit) return deadline;
  return deadline + credit;
}

}  // namespace

void CallBook::note_working() {
  const MonoTime now = clock_->now();
  std::lock_guard g(mu);
  if (!s.working_since || !s.last_working || now - *s.last_working >= kWorkingFresh) {
    s.working_since = now;
  }
  s.last_working = now;
}

void stamp_arrival(CallBook& book, const protocol::TrainMsg& m) {
  const auto* p = std::get_if<protocol::msg::Primitive>(&m);
  if (!p || !p->payload.budget_secs) return;
  const MonoTime now = book.clock().now();
  std::lock_guard g(book.mu);
  auto& s = book.s;
  const MonoDuration pause = total_pause(s, now);
  std::erase_if(s.calls, [&](const auto& kv) {
    return credited(kv.second.deadline, pause - kv.second.paused_at_start) <= now;
  });
  const uint64_t secs = std::min(*p->payload.budget_secs, kMaxCallBudgetSecs);
  s.calls[p->payload.call_id] = CallEntry{now, now + std::chrono::seconds(secs), pause};
}

std::optional<StartDeadline> call_deadline(const std::shared_ptr<CallBook>& book,
                                           const protocol::PrimitiveCall& call) {
  if (!call.budget_secs) return std::nullopt;
  {
    std::lock_guard g(book->mu);
    if (auto it = book->s.calls.find(call.call_id); it != book->s.calls.end()) {
      return StartDeadline{book, it->second.arrived, it->second.deadline,
                           it->second.paused_at_start};
    }
  }
  const MonoTime now = book->clock().now();
  return StartDeadline{nullptr, now, now, MonoDuration::zero()};
}

MonoTime StartDeadline::at() const {
  if (!book) return deadline;
  const MonoTime now = book->clock().now();
  const auto wall = book->clock().unix_secs();
  std::lock_guard g(book->mu);
  const auto& s = book->s;
  if (s.drain_announced) return deadline;
  if (s.leaving_from && (!wall || *wall >= *s.leaving_from)) return deadline;
  if (!s.working_since || *s.working_since - arrived >= kWorkingFresh) return deadline;
  if (!s.last_working || now - *s.last_working >= kWorkingFresh) return deadline;
  return credited(deadline, total_pause(s, now) - paused_at_start);
}

void finish_call(CallBook& book, uint64_t call_id) {
  std::lock_guard g(book.mu);
  book.s.calls.erase(call_id);
}

void note_sent(CallBook& book, const protocol::TrainMsg& m) {
  if (std::holds_alternative<protocol::msg::EnterDrain>(m)) {
    size_t budgeted = 0;
    bool first = false;
    {
      std::lock_guard g(book.mu);
      first = !book.s.drain_announced;
      book.s.drain_announced = true;
      budgeted = book.s.calls.size();
    }
    if (first) {
      node_log().info(
          "drain announced: from now on a load gets no resume-flush credit (#3032) "
          "budgeted_calls={}",
          budgeted);
    }
    return;
  }
  const auto* offer = std::get_if<protocol::msg::TrainJoinOffer>(&m);
  if (!offer || !offer->payload.available_until) return;
  const uint64_t until = *offer->payload.available_until;
  const uint64_t leaving = until >= kLeavingLeadSecs ? until - kLeavingLeadSecs : 0;
  uint64_t now_from = 0;
  {
    std::lock_guard g(book.mu);
    if (!book.s.leaving_from || leaving < *book.s.leaving_from) book.s.leaving_from = leaving;
    now_from = *book.s.leaving_from;
  }
  node_log().debug(
      "planned exit noted: from then on a load gets no resume-flush credit (#3032) "
      "available_until={} leaving_from={}",
      until, now_from);
}

CallClockPause CallClockPause::begin(std::shared_ptr<CallBook> book) {
  const MonoTime now = book->clock().now();
  {
    std::lock_guard g(book->mu);
    if (!book->s.paused_since) book->s.paused_since = now;
  }
  return CallClockPause(std::move(book));
}

CallClockPause::~CallClockPause() {
  if (!book_) return;
  const MonoTime now = book_->clock().now();
  std::lock_guard g(book_->mu);
  auto& s = book_->s;
  if (s.paused_since) {
    if (now > *s.paused_since) s.paused_total = sat_add(s.paused_total, now - *s.paused_since);
    s.paused_since.reset();
  }
}

}  // namespace quorvane::node
