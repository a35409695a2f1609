// Read-side transfers of the gateway store: objects into memory or a file,
// sealed chunk frames into a mapping, and serving-progress beats.
#include <unistd.h>

#include <cerrno>

#include "store/blocking.h"
#include "store/http_store.h"
#include "store/http_store_internal.h"

namespace quorvane::store {
namespace {

using internal::auth_headers;
using internal::status_error_text;

// Opens a GET of `url` and judges its status: 404 is NotFound(key), any
// other status outside 2xx a Backend refusal with `op`.
StoreResult<std::unique_ptr<HttpExchange>> open_object(const char* op, const std::string& url,
                                                       const std::string& key,
                                                       const std::optional<std::string>& token,
                                                       const Phases& phases) {
  HttpRequest req{
      .url = url, .headers = auth_headers(token), .limits = internal::read_limits(phases)};
  auto ex = HttpExchange::start(std::move(req));
  if (!ex) return std::unexpected(StoreError::backend(op, ex.error().text));
  int status = (*ex)->status();
  if (status == 404) return std::unexpected(StoreError::not_found(key));
  if (status < 200 || status > 299) {
    return std::unexpected(StoreError::backend(op, status_error_text(status)));
  }
  return std::move(*ex);
}

template <class T>
StoreResult<T> ended(const char* op, BlockingEnd e) {
  return std::unexpected(StoreError::backend(op, blocking_end_text(e)));
}

}  // namespace

boost::asio::awaitable<StoreResult<std::vector<uint8_t>>> HttpStore::get(std::string key) {
  auto url = object_url(key);
  if (!url) co_return std::unexpected(url.error());
  auto work = [url = *url, key, token = token_,
               phases = phases_]() -> StoreResult<std::vector<uint8_t>> {
    auto ex = open_object("get", url, key, token, phases);
    if (!ex) return std::unexpected(ex.error());
    auto body = (*ex)->read_all(internal::kObjectBodyLimit);
    if (!body) return std::unexpected(StoreError::backend("get", body.error().text));
    return std::move(*body);
  };
  // Named, not a temporary: GCC 12 mis-copies non-trivial temporaries that
  // live across a co_await.
  auto r = co_await run_blocking(blocking_, std::move(work));
  if (!r) co_return ended<std::vector<uint8_t>>("get", r.error());
  co_return std::move(*r);
}

boost::asio::awaitable<StoreResult<TeeWriter>> HttpStore::get_into_file_tee_sized(
    std::string key, UniqueFd file, TeeWriter tee, std::shared_ptr<ReadSizedHook> hook) {
  auto url = object_url(key);
  if (!url) co_return std::unexpected(url.error());
  auto fd = std::make_shared<UniqueFd>(std::move(file));
  auto work = [url = *url, key, token = token_, phases = phases_, fd, tee = std::move(tee),
               hook]() mutable -> StoreResult<TeeWriter> {
    const char* op = "get_to_file";
    UniqueFd out = std::move(*fd);  // closed on every path
    auto ex = open_object(op, url, key, token, phases);
    if (!ex) return std::unexpected(ex.error());
    if (hook) {
      if (auto n = (*ex)->content_length()) hook->offer(*n);
    }
    uint64_t total = 0;
    uint8_t buf[8192];
    while (true) {
      auto n = (*ex)->read(buf);
      if (!n) return std::unexpected(StoreError::backend(op, n.error().text));
      if (*n == 0) break;
      total += *n;
      if (total > internal::kObjectBodyLimit) {
        return std::unexpected(StoreError::backend(op, "body over its limit"));
      }
      std::span<const uint8_t> rest(buf, *n);
      while (!rest.empty()) {
        ssize_t w = ::write(out.get(), rest.data(), rest.size());
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(
              StoreError::backend(op, std::error_code(errno, std::system_category()).message()));
        }
        if (w == 0) return std::unexpected(StoreError::backend(op, "failed to write whole buffer"));
        rest = rest.subspan(static_cast<size_t>(w));
      }
      if (tee) tee(std::span<const uint8_t>(buf, *n));
    }
    if (::fdatasync(out.get()) != 0) {
      return std::unexpected(StoreError::io_error(std::error_code(errno, std::system_category())));
    }
    return std::move(tee);
  };
  auto r = co_await run_blocking(blocking_, std::move(work));
  if (!r) co_return ended<TeeWriter>("get_to_file", r.error());
  co_return std::move(*r);
}

std::expected<ChunkBuf, ChunkFetchError> HttpStore::get_sealed_frame(
    const std::string& url, const std::optional<std::string>& token, const Phases& phases,
    ChunkBuf buf, size_t start, size_t end, const std::atomic<bool>* cancel,
    std::atomic<uint64_t>* progress) {
  using K = ChunkFetchError::Kind;
  const uint64_t expected = end - start;
  auto cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };
  if (cancelled())
    return std::unexpected(ChunkFetchError{.kind = K::kCancelled, .expected = expected});
  HttpRequest req{
      .url = url, .headers = auth_headers(token), .limits = internal::read_limits(phases)};
  auto ex = HttpExchange::start(std::move(req));
  if (!ex) {
    IoKind k = ex.error().kind == HttpFailKind::kConnect   ? IoKind::kConnectionRefused
               : ex.error().kind == HttpFailKind::kTimeout ? IoKind::kTimedOut
                                                           : IoKind::kOther;
    return std::unexpected(ChunkFetchError{.kind = K::kTransport, .io = k});
  }
  int status = (*ex)->status();
  if (status == 200) {
    auto declared = (*ex)->content_length();
    if (declared != expected) {
      return std::unexpected(
          ChunkFetchError{.kind = K::kWrongLength, .expected = expected, .declared = declared});
    }
    uint64_t got = 0;
    auto dst = buf.bytes().subspan(start, expected);
    while (got < expected) {
      if (cancelled()) {
        return std::unexpected(
            ChunkFetchError{.kind = K::kCancelled, .got = got, .expected = expected});
      }
      auto n = (*ex)->read(dst.subspan(got), cancel);
      if (!n && n.error().kind == HttpFailKind::kCancelled) {
        return std::unexpected(
            ChunkFetchError{.kind = K::kCancelled, .got = got, .expected = expected});
      }
      if (!n || *n == 0) {
        return std::unexpected(
            ChunkFetchError{.kind = K::kShortBody, .got = got, .expected = expected});
      }
      got += *n;
      if (progress) progress->fetch_add(*n, std::memory_order_relaxed);
    }
    return buf;
  }
  std::string body;
  auto len = (*ex)->content_length();
  if (!len || *len <= 8192) {
    auto all = (*ex)->read_all(8192);
    if (all) body.assign(all->begin(), all->end());
  }
  auto st = static_cast<uint16_t>(status);
  Refusal r = classify_refusal(st, body);
  if (r.retryable) {
    std::optional<std::chrono::seconds> after;
    if (auto h = (*ex)->header("retry-after")) {
      if (auto s = parse_header_seconds(*h)) after = std::chrono::seconds(*s);
    }
    return std::unexpected(
        ChunkFetchError{.kind = K::kRetry, .status = st, .code = r.code, .after = after});
  }
  return std::unexpected(ChunkFetchError{.kind = K::kFinal, .status = st, .code = r.code});
}

boost::asio::awaitable<std::expected<ChunkBuf, ChunkFetchError>> HttpStore::get_sealed_frame_into(
    std::string url, ChunkBuf buf, size_t start, size_t end,
    std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<std::atomic<uint64_t>> progress) {
  if (start > end || end > buf.size()) {
    // The caller's guarantee was broken: refuse rather than write outside the mapping.
    co_return std::unexpected(ChunkFetchError{.kind = ChunkFetchError::Kind::kWrongLength,
                                              .expected = end > start ? end - start : 0});
  }
  auto shared_buf = std::make_shared<ChunkBuf>(std::move(buf));
  auto work = [url = std::move(url), token = token_, phases = phases_, shared_buf, start, end,
               cancel, progress]() {
    return get_sealed_frame(url, token, phases, std::move(*shared_buf), start, end, cancel.get(),
                            progress.get());
  };
  auto r = co_await run_blocking(blocking_, std::move(work));
  if (!r) {
    co_return std::unexpected(
        ChunkFetchError{.kind = ChunkFetchError::Kind::kTransport, .io = IoKind::kInterrupted});
  }
  co_return std::move(*r);
}

boost::asio::awaitable<std::expected<ChunkBuf, ChunkFetchError>> HttpStore::get_serving_chunk_into(
    std::string job, uint64_t block, uint64_t chunk, ChunkBuf buf, size_t start, size_t end,
    std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<std::atomic<uint64_t>> progress) {
  std::string url = serving_chunk_url(job, block, chunk);
  co_return co_await get_sealed_frame_into(std::move(url), std::move(buf), start, end,
                                           std::move(cancel), std::move(progress));
}

boost::asio::awaitable<std::expected<ChunkBuf, ChunkFetchError>>
HttpStore::get_serving_adapter_chunk(std::string job, std::array<uint8_t, 32> root, uint64_t block,
                                     uint64_t chunk, ChunkBuf buf, size_t start, size_t end,
                                     std::shared_ptr<std::atomic<bool>> cancel,
                                     std::shared_ptr<std::atomic<uint64_t>> progress) {
  std::string url = adapter_chunk_url(job, root, block, chunk);
  co_return co_await get_sealed_frame_into(std::move(url), std::move(buf), start, end,
                                           std::move(cancel), std::move(progress));
}

boost::asio::awaitable<StoreResult<void>> HttpStore::post_serving_progress(std::string job) {
  auto work = [url = progress_url(job), token = token_, phases = phases_]() -> StoreResult<void> {
    HttpLimits limits;
    limits.setup = phases.setup;
    limits.head_wait = phases.setup;
    HttpRequest req{.method = "POST", .url = url, .headers = auth_headers(token), .limits = limits};
    auto ex = HttpExchange::start(std::move(req));
    if (!ex) return std::unexpected(StoreError::backend("serving progress", ex.error().text));
    int status = (*ex)->status();
    if (status < 200 || status > 299) {
      return std::unexpected(StoreError::backend("serving progress", status_error_text(status)));
    }
    return {};
  };
  auto r = co_await run_blocking(blocking_, std::move(work));
  if (!r) co_return ended<void>("serving progress", r.error());
  co_return *r;
}

}  // namespace quorvane::store
