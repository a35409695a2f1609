// Errors of the WebSocket link: the handshake deadline, SPKI pin refusals and
// the dial/accept error that carries either with its context.
//
//   auto link = co_await accept_within(std::move(sock), 30s);
//   if (!link && link.error().kind == LinkErrorKind::kHandshakeTimedOut) ...
//   link.error().message();   // "ws handshake timed out after 30000 ms"
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::transport {

// The server handshake did not finish within `after`.
struct HandshakeTimedOut {
  std::chrono::nanoseconds after{0};

  // "ws handshake timed out after N ms", N rounded down.
  std::string message() const;
  // "HandshakeTimedOut { after: 1.5s }"
  std::string debug() const;
};

// A refusal of the pinned-key certificate check.
struct SpkiPinError {
  std::string_view text;  // one of the k* texts below

  static constexpr std::string_view kBlocked = "peer is blocked after a prior SPKI violation";
  static constexpr std::string_view kUnparsable = "presented certificate SPKI could not be parsed";
  static constexpr std::string_view kNotPinned =
      "presented certificate SPKI is not in the attested set";

  // "TLS SPKI pin rejected: <text>"
  std::string message() const;
  // "SpkiPinError(\"<text>\")"
  std::string debug() const;
  bool operator==(const SpkiPinError&) const = default;
};

enum class LinkErrorKind : uint8_t {
  kHandshakeTimedOut,  // the server handshake's deadline passed
  kHandshake,          // the server handshake failed ("ws handshake")
  kOriginRefused,      // a browser origin that is not allowed ("ws handshake")
  kInvalidUrl,         // "invalid ws url: …" / "invalid wss url: …"
  kConnect,            // the dial failed ("ws connect" / "pinned wss connect")
  kPinRequiresTls,     // a pinned dial to a URL that is not wss://
};

// A failed accept or dial. `message()` is the context followed by the
// underlying cause: "ws connect: Connection refused".
struct LinkError {
  LinkErrorKind kind = LinkErrorKind::kConnect;
  std::string context;
  std::string cause;
  std::optional<HandshakeTimedOut> timed_out;
  std::optional<SpkiPinError> pin;

  std::string message() const;
};

inline constexpr std::string_view kPinRequiresTlsText =
    "a pinned coordinator SPKI requires a wss:// url (got a non-TLS scheme)";

}  // namespace quorvane::transport
