// The typed refusals of the serving path, each with its exact message. The
// HTTP layer turns them into its error envelope and picks the status; callers
// test the type, never the text.
//
//   ServingRefusal r = InferResultDeadline{30, true};
//   std::string text = refusal_message(r);
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "protocol/infer_messages.h"

namespace quorvane::coordinator {

struct AtCapacity {
  std::string message() const;
};
struct InferAborted {
  protocol::InferAbortReason reason;
  std::string message() const;
};
struct InferResultDeadline {
  uint64_t secs = 0;
  bool lane_quiet = false;
  std::string message() const;
};
struct AdapterReloading {
  uint32_t adapter = 0;
  std::string message() const;
};
struct AdapterNotRegistered {
  uint32_t adapter = 0;
  std::string message() const;
};
struct AdapterGenerationUnavailable {
  uint32_t adapter = 0;
  std::string message() const;
};
struct AdapterNameNotFound {
  std::string message() const;
};
struct AdapterBillOutOfRange {
  std::string message() const;
};
struct ServeOnlyRefusal {
  std::string message() const;
};

using ServingRefusal = std::variant<AtCapacity, InferAborted, InferResultDeadline, AdapterReloading,
                                    AdapterNotRegistered, AdapterGenerationUnavailable,
                                    AdapterNameNotFound, AdapterBillOutOfRange, ServeOnlyRefusal>;

std::string refusal_message(const ServingRefusal& r);

// The text of an abort reason, as InferAborted shows it.
std::string_view abort_reason_text(protocol::InferAbortReason r);

// Why a request ended without a result.
struct EndedAborted {
  protocol::InferAbortReason reason;
};
struct EndedReloading {
  uint32_t adapter = 0;
};
using Ended = std::variant<EndedAborted, EndedReloading>;

// Every end maps to one refusal: InferAborted or AdapterReloading.
ServingRefusal into_error(const Ended& e);

}  // namespace quorvane::coordinator
