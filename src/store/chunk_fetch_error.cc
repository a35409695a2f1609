#include "store/chunk_fetch_error.h"

#include <fmt/format.h>

#include <cstring>

namespace quorvane::store {

Refusal classify_refusal(uint16_t status, std::string_view body) {
  static constexpr struct {
    const char* code;
    bool retryable;
  } kCodes[] = {
      {"bad_chunk_path", false},         {"chunk_byte_budget_exhausted", false},
      {"chunk_concurrency_limit", true}, {"chunk_failed", true},
      {"chunk_server_busy", true},       {"gateway_not_configured", false},
      {"method_not_allowed", false},     {"no_such_chunk", false},
      {"serving_source_changed", false}, {"serving_source_unavailable", true},
      {"unauthorized", false},
  };
  constexpr std::string_view kMarker = "\"code\":\"";
  auto at = body.find(kMarker);
  if (at != std::string_view::npos) {
    auto rest = body.substr(at + kMarker.size());
    auto end = rest.find('"');
    if (end != std::string_view::npos) {
      auto code = rest.substr(0, end);
      for (const auto& c : kCodes) {
        if (code == c.code) return {c.code, c.retryable};
      }
    }
  }
  return {"unknown", status >= 500 || status == 429};
}

const char* io_kind_text(IoKind k) {
  switch (k) {
    case IoKind::kTimedOut:
      return "timed out";
    case IoKind::kConnectionRefused:
      return "connection refused";
    case IoKind::kInterrupted:
      return "operation interrupted";
    case IoKind::kOther:
      return "other error";
  }
  return "other error";
}

namespace {
const char* io_kind_name(IoKind k) {
  switch (k) {
    case IoKind::kTimedOut:
      return "TimedOut";
    case IoKind::kConnectionRefused:
      return "ConnectionRefused";
    case IoKind::kInterrupted:
      return "Interrupted";
    case IoKind::kOther:
      return "Other";
  }
  return "Other";
}

std::string opt_debug(const std::optional<uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}
}  // namespace

std::string ChunkFetchError::message() const {
  switch (kind) {
    case Kind::kFinal:
      return fmt::format("serving chunk refused: {} {}", status, code);
    case Kind::kRetry:
      return fmt::format("serving chunk refused for now: {} {}", status, code);
    case Kind::kShortBody:
      return fmt::format("serving chunk body cut short: {} of {} bytes", got, expected);
    case Kind::kTransport:
      return fmt::format("serving chunk transport: {}", io_kind_text(io));
    case Kind::kWrongLength:
      return fmt::format("serving chunk declares {} bytes, not the frame's {}", opt_debug(declared),
                         expected);
    case Kind::kCancelled:
      return fmt::format("serving chunk read cancelled after {} of {} bytes", got, expected);
  }
  return {};
}

std::string ChunkFetchError::debug() const {
  switch (kind) {
    case Kind::kFinal:
      return fmt::format("Final {{ status: {}, code: \"{}\" }}", status, code);
    case Kind::kRetry:
      return fmt::format("Retry {{ status: {}, code: \"{}\", after: {} }}", status, code,
                         after ? fmt::format("Some({}s)", after->count()) : "None");
    case Kind::kShortBody:
      return fmt::format("ShortBody {{ got: {}, expected: {} }}", got, expected);
    case Kind::kTransport:
      return fmt::format("Transport {{ kind: {} }}", io_kind_name(io));
    case Kind::kWrongLength:
      return fmt::format("WrongLength {{ declared: {}, expected: {} }}", opt_debug(declared),
                         expected);
    case Kind::kCancelled:
      return fmt::format("Cancelled {{ got: {}, expected: {} }}", got, expected);
  }
  return {};
}

bool ChunkFetchError::operator==(const ChunkFetchError& o) const {
  return kind == o.kind && status == o.status && std::strcmp(code, o.code) == 0 &&
         after == o.after && got == o.got && expected == o.expected && io == o.io &&
         declared == o.declared;
}

}  // namespace quorvane::store
