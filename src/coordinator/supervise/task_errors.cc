#include "coordinator/supervise/task_errors.h"

#include <fmt/format.h>

namespace quorvane::coordinator {

std::string TaskPanicked::display() const {
  return fmt::format("the {} task failed internally (a contained panic; see the coordinator log)",
                     kind);
}

std::string TaskPanicked::debug() const {
  return fmt::format("TaskPanicked {{ kind: {:?} }}", kind);
}

std::string TaskCancelled::display() const {
  return fmt::format("the {} task was cancelled (shutting down)", kind);
}

std::string TaskCancelled::debug() const {
  return fmt::format("TaskCancelled {{ kind: {:?} }}", kind);
}

}  // namespace quorvane::coordinator
