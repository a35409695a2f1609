// The wire protocol version of the message table. The envelope carries no
// version itself: join offers, client hellos and version refusals do.
#pragma once

#include <cstdint>

namespace quorvane::protocol {

inline constexpr uint32_t kProtocolVersion = 89;

}  // namespace quorvane::protocol
