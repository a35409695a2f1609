#include "coordinator/placement/primitive_deliveries.h"

namespace quorvane::coordinator::placement {

namespace {

void keep_addressed(std::vector<protocol::SealedDatum>& items, const protocol::NodeId& node) {
  std::erase_if(items, [&](const protocol::SealedDatum& d) { return d.dst_node != node; });
}

}  // namespace

void fit_primitive_op(const protocol::NodeId& node, protocol::PrimitiveOp& op,
                      const ObjectTable* objects) {
  if (auto* fb = std::get_if<protocol::OpForwardBackward>(&op)) {
    keep_addressed(fb->datums, node);
  } else if (auto* ts = std::get_if<protocol::OpTrainStep>(&op)) {
    keep_addressed(ts->datums, node);
  } else if (auto* s = std::get_if<protocol::OpSample>(&op)) {
    keep_addressed(s->prompts, node);
  } else if (auto* lw = std::get_if<protocol::OpLoadWeights>(&op)) {
    lw->object.reset();
    if (objects) {
      if (auto it = objects->find(node); it != objects->end()) lw->object = it->second;
    }
  }
}

std::vector<PrimitiveDelivery> addressed_primitive_deliveries(
    const Registry& reg, std::span<const protocol::NodeId> targets,
    const protocol::PrimitiveCall& call, const ObjectTable* objects) {
  std::vector<PrimitiveDelivery> out;
  for (const auto& id : targets) {
    const RegisteredNode* n = reg.get(id);
    if (!n) continue;
    protocol::PrimitiveCall copy = call;
    fit_primitive_op(id, copy.op, objects);
    out.push_back({n->tx, id, std::move(copy)});
  }
  return out;
}

}  // namespace quorvane::coordinator::placement
