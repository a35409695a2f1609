// The outcomes of a stage's waits (pipeline receive, session handshake,
// replica exchange), told apart by type, never by text.
//
//   auto f = co_await recv_grad_for(t, mb, bound, watch, inbox, slot, assign, sessions, guard, 1);
//   if (!f && std::holds_alternative<NeighbourChanged>(f.error())) restart_step();
//   else if (!f) log(message(f.error()));
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "node/transport/errors.h"

namespace quorvane::node {

// An ending frame (job stop, hand-off, re-sharding assignment) is queued.
struct SessionEnding {
  static constexpr std::string_view kText = "session ending: an ending frame is queued";
  std::string message() const { return std::string(kText); }
  bool operator==(const SessionEnding&) const = default;
};

// A refresh changed a pipeline neighbour; the step in flight restarts.
struct NeighbourChanged {
  static constexpr std::string_view kText =
      "a pipeline neighbour changed: the step in flight restarts after the refresh";
  std::string message() const { return std::string(kText); }
  bool operator==(const NeighbourChanged&) const = default;
};

// The final step's wait after the completion stop ran out.
struct FinalStepWaitElapsed {
  static constexpr std::string_view kText = "final step: the completion stop's wait ran out";
  std::string message() const { return std::string(kText); }
  bool operator==(const FinalStepWaitElapsed&) const = default;
};

// Any other failure, with its text ("recv gradient: timeout", ...).
struct StageFailure {
  std::string text;
  std::string message() const { return text; }
  bool operator==(const StageFailure&) const = default;
};

using StageError =
    std::variant<SessionEnding, NeighbourChanged, FinalStepWaitElapsed, Disconnected, StageFailure>;

inline std::string message(const StageError& e) {
  return std::visit([](const auto& v) { return v.message(); }, e);
}

}  // namespace quorvane::node
