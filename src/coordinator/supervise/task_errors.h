// The two refusals a detached task's caller receives instead of the task's
// own outcome. Callers recognise them by type inside their error value (the
// HTTP layer answers a cancelled task differently from a failed one).
//
//   TaskPanicked{"deploy"}.display();
//   // "the deploy task failed internally (a contained panic; see the coordinator log)"
#pragma once

#include <string>
#include <string_view>

namespace quorvane::coordinator {

// A fault escaped the task and was contained. `kind` is the task name.
struct TaskPanicked {
  std::string_view kind;
  std::string display() const;
  // TaskPanicked { kind: "deploy" }
  std::string debug() const;
  bool operator==(const TaskPanicked&) const = default;
};

// The runtime ended the task (shutting down) before it delivered an outcome.
struct TaskCancelled {
  std::string_view kind;
  std::string display() const;
  // TaskCancelled { kind: "revoke" }
  std::string debug() const;
  bool operator==(const TaskCancelled&) const = default;
};

}  // namespace quorvane::coordinator
