// One blocking HTTP exchange over libcurl, with per-phase time limits and a
// body the caller pulls. Shared by the gateway store, the hub client and the
// S3 store. Never follows redirects; every status comes back as a response.
//
//   HttpRequest req{.url = u, .limits = {.setup = 30s, .read_stall = 120s}};
//   auto ex = HttpExchange::start(std::move(req));   // returns once the head is in
//   if (ex && (*ex)->status() == 200) (*ex)->read(buf);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::store {

using Clock = std::chrono::steady_clock;

enum class HttpFailKind : uint8_t {
  kConnect,       // no connection could be made
  kTls,           // any TLS failure
  kTimeout,       // a phase limit or the whole-call limit fired
  kDns,           // the host name did not resolve
  kHeadTooLarge,  // the response head exceeded its limit
  kBody,          // the upload body reader failed
  kCancelled,     // the caller's cancel check said stop
  kBodyCut,       // the connection closed before the stated body length
  kTransport,     // anything else (a cut body, a protocol fault)
};

struct HttpFailure {
  HttpFailKind kind = HttpFailKind::kTransport;
  std::string text;
};

struct HttpLimits {
  Clock::duration setup = std::chrono::seconds(30);  // resolve, connect, send the head: each
  std::optional<Clock::duration> head_wait;    // response head after the request (default setup)
  std::optional<Clock::duration> read_stall;   // any single body read
  std::optional<Clock::duration> write_stall;  // any single upload body write
  std::optional<Clock::time_point> call_deadline;  // the whole call
  size_t max_head = 0;                             // 0: no limit of ours
};

// Fills `out` with the next upload bytes: the count (0 at the end) or the
// error text (the exchange then fails with kBody and that text).
using BodyReader = std::function<std::expected<size_t, std::string>(std::span<uint8_t> out)>;

struct HttpRequest {
  std::string method = "GET";  // GET, PUT, POST, DELETE
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  BodyReader body;                   // PUT/POST upload body pulled as it goes
  uint64_t body_len = 0;
  // A body held in memory, sent whole (signed requests hash it); the
  // method is sent as given.
  std::optional<std::vector<uint8_t>> memory_body;
  HttpLimits limits;
  // AWS signature V4 ("aws:amz:REGION:s3") with the key pair "id:secret".
  std::string aws_sigv4;
  std::string aws_keys;
};

class HttpExchange {
 public:
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Sends the request and returns once the final response head arrived.
  static std::expected<std::unique_ptr<HttpExchange>, HttpFailure> start(HttpRequest req);

  int status() const { return status_; }
  // The last value of a header of the final head (name compared
  // case-insensitively), verbatim without the line end.
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length of a response that is not chunked.
  std::optional<uint64_t> content_length() const;

  // Next body bytes: the count, 0 at the end of the body, or the failure.
  // While it waits for bytes it checks `cancel` and fails with kCancelled
  // once it is raised.
  std::expected<size_t, HttpFailure> read(std::span<uint8_t> out,
                                          const std::atomic<bool>* cancel = nullptr);
  // The rest of the body; kTransport "body over its limit" past `limit`.
  std::expected<std::vector<uint8_t>, HttpFailure> read_all(uint64_t limit);

 private:
  HttpExchange() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
};

// "ok" when x is made only of tab and printable ASCII characters.
bool printable_header(std::string_view v);
// A decimal seconds count: surrounding white space trimmed, optional "+",
// digits that fit 64 bits.
std::optional<uint64_t> parse_header_seconds(std::string_view v);
std::string_view trim_ws(std::string_view v);

}  // namespace quorvane::store
