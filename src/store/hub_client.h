// HubClient: byte ranges of model-hub repository files (safetensors weights)
// read over HTTPS, with redirects followed under strict rules, range answers
// checked to be exactly the range asked for, and every read held to the
// floor rate of Phases. Blocking: call it on a blocking thread.
//
//   HubClient hub{.endpoint = endpoint_from_env()};
//   auto body = hub.open_range("org/model", "main", "model.safetensors", off, len, size);
//   if (body) body->read_into(buf, {cancel}, [] {});
//
// A token, when configured, goes only to the endpoint's own origin, never to
// a redirect target elsewhere.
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

#include "store/http_exchange.h"
#include "store/phases.h"

namespace quorvane::store {

inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

struct HubError {
  enum class Kind : uint8_t {
    kNotFound,
    kDenied,
    kRefused,
    kRateLimited,
    kTransient,
    kUnexpected,
    kCancelled
  };
  Kind kind = Kind::kNotFound;
  uint16_t status = 0;                              // kDenied, kUnexpected
  const char* what = "";                            // kRefused, kTransient, kUnexpected
  std::optional<std::chrono::seconds> retry_after;  // kRateLimited

  // "hub: not found", "hub: denied (403)", "hub: refused (connection)",
  // "hub: rate limited", "hub: transient (server)",
  // "hub: unexpected answer (status, status 418)", "hub: cancelled".
  std::string message() const;
  bool operator==(const HubError& o) const;
};

enum class HubProbe : uint8_t { kPresent = 0, kDenied = 1, kMissing = 2, kUnreachable = 3 };

// HF_ENDPOINT trimmed of blanks and trailing "/", or the default endpoint
// when unset, not UTF-8 or empty after trimming.
std::string endpoint_from_env();

// The outcome of a response that is not the expected answer: 200 is
// "a whole file for a range", 401/403 Denied, 404 NotFound, 429 RateLimited
// (delay from "ratelimit" t=, else "retry-after"), 5xx Transient "server",
// anything else Unexpected "status".
HubError classify(int status,
                  const std::function<std::optional<std::string>(std::string_view)>& header);

// Where a redirect with `location` from `current` leads: an absolute http(s)
// address, or a path starting with one "/" at the current origin. Refuses
// anything else, and a step from https to http.
std::expected<std::string, HubError> follow_location(const std::string& current, uint16_t status,
                                                     const std::optional<std::string>& location);

// An open range read.
class RangeBody {
 public:
  RangeBody(std::unique_ptr<HttpExchange> ex, uint64_t remaining, Clock::time_point deadline)
      : ex_(std::move(ex)), remaining_(remaining), deadline_(deadline) {}

  // Fills `out` completely from the range. Fails with Cancelled once a flag
  // is raised, Transient "below the floor rate" past the deadline,
  // "body cut" / "body" on a broken body, and Unexpected "a read past the
  // range" (reading nothing) when `out` is longer than what remains.
  // `tick` runs after every successful read.
  std::expected<void, HubError> read_into(
      std::span<uint8_t> out, std::span<const std::shared_ptr<std::atomic<bool>>> cancel,
      const std::function<void()>& tick);
  uint64_t remaining() const { return remaining_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  std::unique_ptr<HttpExchange> ex_;
  uint64_t remaining_ = 0;
  Clock::time_point deadline_;
};

struct HubClient {
  std::string endpoint{kDefaultHubEndpoint};  // without trailing "/"
  Phases phases;
  std::optional<std::string> token;  // sent only to the endpoint's origin

  // endpoint + "/" + repo + "/resolve/" + revision + "/" + path (no encoding).
  std::string file_url(std::string_view repo, std::string_view revision,
                       std::string_view path) const;

  // GET with "Range: bytes=first-last", following at most five redirects.
  std::expected<std::unique_ptr<HttpExchange>, HubError> get(const std::string& url, uint64_t first,
                                                             uint64_t last) const;
  std::expected<RangeBody, HubError> open_range(std::string_view repo, std::string_view revision,
                                                std::string_view path, uint64_t offset,
                                                uint64_t length, uint64_t total) const;
  HubProbe probe(std::string_view repo, std::string_view revision, std::string_view path) const;
};

}  // namespace quorvane::store
