#include "coordinator/process/detached_tasks.h"

#include "base/hex.h"

namespace quorvane::coordinator {

std::string deployment_id_text(const DeploymentId& id) { return hex_encode(id); }

}  // namespace quorvane::coordinator
