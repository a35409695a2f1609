// OwnerMode: who owns a job — the submitting client or the protocol. JSON
// only ("submitter", "protocol"), a field of the coordinator's job records.
// Protocol-owned jobs keep their checkpoint data key in threshold custody.
#pragma once

#include <cstdint>

#include "wire/record.h"

namespace quorvane::protocol {

enum class OwnerMode : uint8_t { kSubmitter, kProtocol };
constexpr auto wire_enum(OwnerMode) {
  return wire::enumeration("OwnerMode", wire::alt("Submitter", "submitter"),
                           wire::alt("Protocol", "protocol"));
}

}  // namespace quorvane::protocol
