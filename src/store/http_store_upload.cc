// Gateway uploads: the caller's buffers streamed back to back as one object,
// bounded by the budgets Phases::put_budget derives from the size.
#include <cstring>

#include "store/blocking.h"
#include "store/http_store.h"
#include "store/http_store_internal.h"

namespace quorvane::store {
namespace {

using Clock = std::chrono::steady_clock;

// start + d, or nothing when the instant cannot be represented.
std::optional<Clock::time_point> add_instant(Clock::time_point start, nanoseconds d) {
  auto limit = Clock::time_point::max() - start;
  if (d > limit) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

std::expected<size_t, PutBodyError> PutBody::read(std::span<uint8_t> out) {
  if (out.empty() || pos_ == len_) return 0;
  std::optional<std::vector<std::vector<uint8_t>>> freed;  // released after the lock
  std::lock_guard lock(parts_->mu);
  if (deadline_ && Clock::now() >= *deadline_) {
    freed.swap(parts_->parts);
    return std::unexpected(
        PutBodyError{PutBodyError::Kind::kTimedOut, "upload exceeded its body budget"});
  }
  if (!parts_->parts) {
    return std::unexpected(PutBodyError{PutBodyError::Kind::kTimedOut, "upload abandoned"});
  }
  uint64_t skip = pos_;
  for (const auto& part : *parts_->parts) {
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(part.size() - skip, out.size()));
    n = static_cast<size_t>(std::min<uint64_t>(n, len_ - pos_));
    std::memcpy(out.data(), part.data() + skip, n);
    pos_ += n;
    if (pos_ == len_) freed.swap(parts_->parts);
    return n;
  }
  return std::unexpected(
      PutBodyError{PutBodyError::Kind::kUnexpectedEof, "object shorter than its declared length"});
}

TakeBack::~TakeBack() {
  std::optional<std::vector<std::vector<uint8_t>>> taken;
  {
    std::lock_guard lock(parts_->mu);
    taken.swap(parts_->parts);
  }
}

boost::asio::awaitable<StoreResult<void>> HttpStore::put_from(
    std::string key, std::vector<std::vector<uint8_t>> parts, Clock::time_point start) {
  auto url = object_url(key);
  if (!url) co_return std::unexpected(url.error());
  uint64_t n = 0;
  for (const auto& p : parts) n += p.size();
  PutBudget budget = phases_.put_budget(n);
  auto holder = std::make_shared<PutParts>();
  holder->parts = std::move(parts);
  auto body = std::make_shared<PutBody>(holder, n, add_instant(start, budget.transfer));
  TakeBack take_back(holder);

  auto call_deadline = add_instant(start, budget.call);
  auto outer_deadline = add_instant(start, budget.outer);
  std::optional<Clock::duration> wait;
  if (outer_deadline) wait = std::max(Clock::duration::zero(), *outer_deadline - Clock::now());

  auto work = [url = *url, token = token_, phases = phases_, body, n,
               call_deadline]() -> StoreResult<void> {
    HttpLimits limits;
    limits.setup = phases.setup;
    limits.head_wait = phases.answer;
    limits.write_stall = phases.write_stall;
    limits.call_deadline = call_deadline;
    limits.max_head = 8192;
    auto headers = internal::auth_headers(token);
    headers.push_back("content-type: application/octet-stream");
    headers.push_back("Content-Length: " + std::to_string(n));
    HttpRequest req{.method = "PUT",
                    .url = url,
                    .headers = std::move(headers),
                    .body = [body](std::span<uint8_t> out) -> std::expected<size_t, std::string> {
                      auto got = body->read(out);
                      if (!got) return std::unexpected(got.error().message);
                      return *got;
                    },
                    .body_len = n,
                    .limits = limits};
    auto ex = HttpExchange::start(std::move(req));
    if (!ex) return std::unexpected(StoreError::backend("put", ex.error().text));
    int status = (*ex)->status();
    if (status < 200 || status > 299) {
      return std::unexpected(StoreError::backend("put", internal::status_error_text(status)));
    }
    return {};
  };
  // Named, not a temporary: GCC 12 mis-copies non-trivial temporaries that
  // live across a co_await.
  auto r = co_await run_blocking(blocking_, std::move(work), wait);
  if (!r) {
    if (r.error() == BlockingEnd::kTimedOut) {
      co_return std::unexpected(StoreError::backend(
          "put", fmt::format("timeout: upload of {} bytes exceeded its {} call budget", n,
                             duration_debug(budget.outer))));
    }
    co_return std::unexpected(StoreError::backend("put", blocking_end_text(r.error())));
  }
  co_return *r;
}

boost::asio::awaitable<StoreResult<void>> HttpStore::put_owned(
    std::string key, std::vector<std::vector<uint8_t>> parts) {
  auto now = Clock::now();
  co_return co_await put_from(std::move(key), std::move(parts), now);
}

}  // namespace quorvane::store
