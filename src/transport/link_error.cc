#include "transport/link_error.h"

#include <fmt/format.h>

namespace quorvane::transport {

std::string HandshakeTimedOut::message() const {
  // Whole milliseconds, rounded down (a 64-bit count of nanoseconds cannot
  // overflow this); a negative duration reads as zero.
  const uint64_t ns = after.count() < 0 ? 0 : static_cast<uint64_t>(after.count());
  const uint64_t ms = ns / 1'000'000u;
  return fmt::format("ws handshake timed out after {} ms", ms);
}

std::string HandshakeTimedOut::debug() const {
  const int64_t ns = after.count();
  const int64_t secs = ns / 1'000'000'000;
  const int64_t frac = ns % 1'000'000'000;
  std::string d;
  if (frac == 0) {
    d = fmt::format("{}s", secs);
  } else if (secs > 0) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    d = fmt::format("{}.{}s", secs, f);
  } else if (frac % 1'000'000 == 0) {
    d = fmt::format("{}ms", frac / 1'000'000);
  } else if (frac % 1'000 == 0) {
    d = fmt::format("{}µs", frac / 1'000);
  } else {
    d = fmt::format("{}ns", frac);
  }
  return fmt::format("HandshakeTimedOut {{ after: {} }}", d);
}

std::string SpkiPinError::message() const { return fmt::format("TLS SPKI pin rejected: {}", text); }

std::string SpkiPinError::debug() const { return fmt::format("SpkiPinError(\"{}\")", text); }

std::string LinkError::message() const {
  if (cause.empty()) return context;
  return context + ": " + cause;
}

}  // namespace quorvane::transport
