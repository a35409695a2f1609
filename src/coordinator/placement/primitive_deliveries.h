// The per-node copies of a driven session's primitive call: each addressed,
// registered node gets its own copy holding only the datums or prompts
// addressed to it, with a weight object fitted to it for LoadWeights.
//
//   for (auto& d : addressed_primitive_deliveries(reg, targets, call)) send(d.tx, d.msg);
#pragma once

#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "coordinator/registry/registry.h"
#include "protocol/primitive_call.h"

namespace quorvane::coordinator::placement {

struct PrimitiveDelivery {
  NodeTx tx;
  protocol::NodeId node;
  protocol::PrimitiveCall call;
};

using ObjectTable = std::unordered_map<protocol::NodeId, protocol::ShardObject, NodeIdHash>;

// Fits a copy of `op` to `node`. LoadWeights: the object is cleared, or with
// `objects` (the broadcast form) replaced by the node's entry when it has one.
void fit_primitive_op(const protocol::NodeId& node, protocol::PrimitiveOp& op,
                      const ObjectTable* objects);

// One delivery per addressed node that is registered, in address order.
std::vector<PrimitiveDelivery> addressed_primitive_deliveries(
    const Registry& reg, std::span<const protocol::NodeId> targets,
    const protocol::PrimitiveCall& call, const ObjectTable* objects = nullptr);

}  // namespace quorvane::coordinator::placement
