// HttpStore: the node's client of the coordinator's object and serving-chunk
// gateway. Object reads and writes by key, sealed serving/adapter chunk
// frames fetched straight into a chunk mapping, and serving-progress beats.
// Each transfer is one blocking HTTP exchange on the blocking pool.
//
//   auto s = HttpStore::create("https://coord.example/gw", pool.get_executor());
//   auto st = std::move(*s).with_token(token);
//   auto bytes = co_await st->get("job/weights/best/v=3/stage=0/replica=1.bin");
//
// The bearer token goes to the gateway as "Authorization: Bearer ..." on every
// request and never into an error text. Redirects are never followed.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/chunk_buf.h"
#include "store/chunk_fetch_error.h"
#include "store/local_disk_store.h"
#include "store/phases.h"
#include "store/store.h"

namespace quorvane::store {

// A once-only size callback shared by downloads: the first download that
// learns its declared body length calls `fn` with it; later ones do not.
struct ReadSizedHook {
  std::function<void(uint64_t)> fn;
  std::atomic<bool> fired{false};
  void offer(uint64_t n) {
    if (!fired.exchange(true)) fn(n);
  }
};

// Receives every downloaded byte after it reached the file (a hasher, or a
// writer that discards).
using TeeWriter = std::function<void(std::span<const uint8_t>)>;

// `job` as one path segment: ASCII letters, digits and "-" pass, every other
// byte becomes "%XX" (upper-case hex).
std::string job_segment(std::string_view job);

// The upload body the HTTP client pulls: the caller's buffers back to back,
// never crossing from one buffer into the next in a single read.
struct PutParts {
  std::mutex mu;
  std::optional<std::vector<std::vector<uint8_t>>> parts;
};

struct PutBodyError {
  enum class Kind : uint8_t { kTimedOut, kUnexpectedEof } kind;
  std::string message;  // "upload exceeded its body budget", "upload abandoned", ...
};

class PutBody {
 public:
  PutBody(std::shared_ptr<PutParts> parts, uint64_t len,
          std::optional<std::chrono::steady_clock::time_point> deadline)
      : parts_(std::move(parts)), len_(len), deadline_(deadline) {}
  // Bytes handed out, 0 at the end of the body, or the failure.
  std::expected<size_t, PutBodyError> read(std::span<uint8_t> out);
  uint64_t pos() const { return pos_; }
  uint64_t len() const { return len_; }

 private:
  std::shared_ptr<PutParts> parts_;
  uint64_t pos_ = 0;
  uint64_t len_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Takes the caller's buffers back (and frees them) when dropped.
class TakeBack {
 public:
  explicit TakeBack(std::shared_ptr<PutParts> parts) : parts_(std::move(parts)) {}
  TakeBack(const TakeBack&) = delete;
  TakeBack& operator=(const TakeBack&) = delete;
  ~TakeBack();

 private:
  std::shared_ptr<PutParts> parts_;
};

class HttpStore final : public Store {
 public:
  // Trailing "/" removed; HTTPS with a host, or HTTP to exactly 127.0.0.1,
  // and no query. Refusals are Backend "configure".
  static StoreResult<HttpStore> create(std::string_view base,
                                       boost::asio::any_io_executor blocking);
  // The store with its token replaced (absent clears it); an empty token or
  // one with bytes outside 0x21..0x7E is refused (Backend "configure").
  StoreResult<HttpStore> with_token(std::optional<std::string> token) &&;

  const std::string& base() const { return base_; }
  const Phases& phases() const { return phases_; }
  void set_phases(const Phases& p) { phases_ = p; }

  // base + "/objects/" + the key with each segment percent-encoded (only
  // ASCII letters and digits stay); the screening refusal comes back as is.
  StoreResult<std::string> object_url(std::string_view key) const;
  std::string serving_chunk_url(std::string_view job, uint64_t block, uint64_t chunk) const;
  std::string adapter_chunk_url(std::string_view job, const std::array<uint8_t, 32>& root,
                                uint64_t block, uint64_t chunk) const;
  std::string progress_url(std::string_view job) const;

  // Store: `get` reads from the gateway; `put` uploads one buffer
  // (put_owned); the gateway offers no listing or deletion, so `list` and
  // `remove` are Backend refusals.
  boost::asio::awaitable<StoreResult<void>> put(std::string key,
                                                std::span<const uint8_t> data) override;
  boost::asio::awaitable<StoreResult<std::vector<uint8_t>>> get(std::string key) override;
  boost::asio::awaitable<StoreResult<std::vector<std::string>>> list(std::string prefix) override;
  boost::asio::awaitable<StoreResult<void>> remove(std::string key) override;

  // Streams the object into `file` (data-synced, then closed), every byte
  // also through `tee`; `hook` learns the declared size first. Returns the
  // tee. Backend op "get_to_file"; a failed sync is Io.
  boost::asio::awaitable<StoreResult<TeeWriter>> get_into_file_tee_sized(
      std::string key, UniqueFd file, TeeWriter tee, std::shared_ptr<ReadSizedHook> hook);

  // One sealed frame into buf[start, end). Only status 200 with exactly the
  // frame's length delivers; refusals are classified; `cancel` stops it at
  // the next read; `progress` grows with every received byte.
  boost::asio::awaitable<std::expected<ChunkBuf, ChunkFetchError>> get_sealed_frame_into(
      std::string url, ChunkBuf buf, size_t start, size_t end,
      std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<std::atomic<uint64_t>> progress);
  boost::asio::awaitable<std::expected<ChunkBuf, ChunkFetchError>> get_serving_chunk_into(
      std::string job, uint64_t block, uint64_t chunk, ChunkBuf buf, size_t start, size_t end,
      std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<std::atomic<uint64_t>> progress);
  boost::asio::awaitable<std::expected<ChunkBuf, ChunkFetchError>> get_serving_adapter_chunk(
      std::string job, std::array<uint8_t, 32> root, uint64_t block, uint64_t chunk, ChunkBuf buf,
      size_t start, size_t end, std::shared_ptr<std::atomic<bool>> cancel,
      std::shared_ptr<std::atomic<uint64_t>> progress);

  // An empty POST telling the coordinator this node still pulls the model.
  boost::asio::awaitable<StoreResult<void>> post_serving_progress(std::string job);

  // Uploads the buffers back to back as one object, bounded by
  // Phases::put_budget from `start`. The buffers are taken back whatever
  // ends the upload. Backend op "put".
  boost::asio::awaitable<StoreResult<void>> put_from(std::string key,
                                                     std::vector<std::vector<uint8_t>> parts,
                                                     std::chrono::steady_clock::time_point start);
  boost::asio::awaitable<StoreResult<void>> put_owned(std::string key,
                                                      std::vector<std::vector<uint8_t>> parts);

  // The blocking body of a frame fetch (runs on the calling thread).
  static std::expected<ChunkBuf, ChunkFetchError> get_sealed_frame(
      const std::string& url, const std::optional<std::string>& token, const Phases& phases,
      ChunkBuf buf, size_t start, size_t end, const std::atomic<bool>* cancel,
      std::atomic<uint64_t>* progress);

 private:
  HttpStore(std::string base, boost::asio::any_io_executor blocking)
      : base_(std::move(base)), blocking_(std::move(blocking)) {}

  std::string base_;
  std::optional<std::string> token_;
  Phases phases_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace quorvane::store
