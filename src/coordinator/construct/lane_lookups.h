// LaneLookups: how the weights code finds one lane's restore point from a
// client save or from a crash-resume boundary. Until it is installed those
// lanes cannot be judged and count as present: no lane is called missing on
// a guess.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace quorvane::coordinator {

struct LaneLookups {
  // The lane's restore point from the client save exists; `reducer`: a
  // ".reducer" receipt must be there too.
  std::function<bool(uint32_t stage, uint32_t replica, bool reducer)> client_save;
  // The lane's crash-resume restore point, or why it was refused (logged by
  // the lookup).
  std::function<std::expected<void, std::string>(uint32_t stage, uint32_t replica, bool reducer)>
      boundary;
};

}  // namespace quorvane::coordinator
