// StageHandoff: the coordinator hands a node its new assignment for a
// planned handoff of a stage. Kept apart from node_control.h so that the
// small control records do not pull in the whole assignment.
#pragma once

#include <string_view>

#include "protocol/ids.h"
#include "protocol/mesh_assign.h"
#include "wire/record.h"

namespace quorvane::protocol {

struct StageHandoff {
  JobId job_id{JobId::from_bytes({})};
  // The new assignment, in its own encoding.
  MeshAssign assignment;

  static constexpr std::string_view kName = "StageHandoff";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &StageHandoff::job_id),
                   wire::field("assignment", &StageHandoff::assignment));
  bool operator==(const StageHandoff&) const = default;
};

}  // namespace quorvane::protocol
