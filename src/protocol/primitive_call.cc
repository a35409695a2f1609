#include "protocol/primitive_call.h"

#include <fmt/format.h>

namespace quorvane::protocol {

std::expected<void, std::string> check_client_call(const PrimitiveCall& call) {
  if (call.call_id >= kCoordinatorCallIdBase) {
    return std::unexpected(
        fmt::format("call id {} is reserved for the coordinator (at or above {})", call.call_id,
                    kCoordinatorCallIdBase));
  }
  if (call.budget_secs) {
    return std::unexpected(std::string("a client call may not carry a time budget"));
  }
  if (const auto* save = std::get_if<OpSaveWeights>(&call.op); save && save->version) {
    return std::unexpected(std::string("a client save may not name its version"));
  }
  return {};
}

std::expected<void, std::string> check_staged_batch(const PrimitiveBatch& batch) {
  if (batch.calls.empty() || batch.calls.size() > kMaxStagedCalls) {
    return std::unexpected(fmt::format("a staged batch holds 1 to {} calls, not {}",
                                       kMaxStagedCalls, batch.calls.size()));
  }
  for (size_t i = 0; i < batch.calls.size(); ++i) {
    const auto& c = batch.calls[i];
    if (c.job_id != batch.job_id) {
      return std::unexpected(fmt::format("staged call {} names another job", c.call_id));
    }
    if (!std::holds_alternative<OpTrainStep>(c.op)) {
      return std::unexpected(fmt::format("staged call {} is not a train step", c.call_id));
    }
    if (auto ok = check_client_call(c); !ok) return ok;
    if (i > 0 && c.call_id <= batch.calls[i - 1].call_id) {
      return std::unexpected(fmt::format("staged call ids must increase: {} after {}", c.call_id,
                                         batch.calls[i - 1].call_id));
    }
  }
  return {};
}

}  // namespace quorvane::protocol
