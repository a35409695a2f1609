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
  // The usual duration form: the largest unit that keeps an integer part
  // (s, ms, µs, ns) with the fraction's trailing zeros dropped.
  const uint64_t ns = after.count() < 0 ? 0 : static_cast<uint64_t>(after.count());
  struct Unit {
    uint64_t ns;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  const Unit* u = &kUnits[3];
  if (ns == 0) u = &kUnits[0];
  for (const auto& cand : kUnits) {
    if (ns >= cand.ns) {
      u = &cand;
      break;
    }
  }
  std::string d = std::to_string(ns / u->ns);
  if (u->digits > 0 && ns % u->ns != 0) {
    std::string frac = fmt::format("{:0{}}", ns % u->ns, u->digits);
    while (frac.back() == '0') frac.pop_back();
    d += "." + frac;
  }
  return fmt::format("HandshakeTimedOut {{ after: {}{} }}", d, u->name);
}

std::string SpkiPinError::message() const { return fmt::format("TLS SPKI pin rejected: {}", text); }

std::string SpkiPinError::debug() const { return fmt::format("SpkiPinError(\"{}\")", text); }

std::string LinkError::message() const {
  if (cause.empty()) return context;
  return context + ": " + cause;
}

}  // namespace quorvane::transport
