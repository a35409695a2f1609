// Broken internal invariants of the CPU layers (a backward with no training
// forward before it): a typed Panic carrying the layer's fixed text, which
// the owning task's supervisor catches and counts.
#pragma once

#include <string>

#include "base/panic.h"

namespace quorvane::backend::cpu {

[[noreturn]] inline void invariant_broken(const char* what) { throw Panic(std::string(what)); }

inline constexpr const char* kBackwardWithoutForward = "backward without forward";
inline constexpr const char* kLoraBackwardWithoutForward = "lora backward without forward";

}  // namespace quorvane::backend::cpu
