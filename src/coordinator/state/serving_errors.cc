#include "coordinator/state/serving_errors.h"

namespace quorvane::coordinator {

std::string AtCapacity::message() const { return "inference queue saturated; retry after 1s"; }

std::string_view abort_reason_text(protocol::InferAbortReason r) {
  switch (r) {
    case protocol::InferAbortReason::kPromptTooLong:
      return "the prompt leaves no room in the serving KV window to generate";
    case protocol::InferAbortReason::kInvalidRequest:
      return "the request is invalid for this model (empty prompt or an out-of-vocabulary token "
             "id)";
    case protocol::InferAbortReason::kNonFiniteLogits:
      return "the model produced non-finite logits";
    case protocol::InferAbortReason::kStageFault:
      return "a serving stage failed the request";
  }
  return "a serving stage failed the request";
}

std::string InferAborted::message() const {
  return "inference aborted by the serving pipeline: " + std::string(abort_reason_text(reason));
}

std::string InferResultDeadline::message() const {
  if (lane_quiet) {
    return "no inference result: the serving lane sent nothing for the request's " +
           std::to_string(secs) +
           "s progress window (it stalled); the request was cancelled, retry";
  }
  return "no inference result within the " + std::to_string(secs) +
         "s result deadline \xE2\x80\x94 the serving replica never answered (still assembling, "
         "dropped, or unreachable); the request was cancelled, retry";
}

std::string AdapterReloading::message() const {
  return "adapter " + std::to_string(adapter) +
         " is being reloaded on this request's replica; retry";
}

std::string AdapterNotRegistered::message() const {
  return "LoRA adapter " + std::to_string(adapter) + " is not registered on this model";
}

std::string AdapterGenerationUnavailable::message() const {
  return "LoRA adapter " + std::to_string(adapter) +
         " is held only by lanes that apply it to scoring; generating with it is not available on "
         "this model";
}

std::string AdapterNameNotFound::message() const {
  return "no published LoRA by that name is served on this model";
}

std::string AdapterBillOutOfRange::message() const {
  return "this LoRA's price added to its model's is outside what a bill may be; it is not served";
}

std::string ServeOnlyRefusal::message() const {
  return "this deployment serves a quantized stage with no host weights; scoring is not available "
         "on it";
}

std::string refusal_message(const ServingRefusal& r) {
  return std::visit([](const auto& e) { return e.message(); }, r);
}

ServingRefusal into_error(const Ended& e) {
  if (const auto* a = std::get_if<EndedAborted>(&e)) return InferAborted{a->reason};
  return AdapterReloading{std::get<EndedReloading>(e).adapter};
}

}  // namespace quorvane::coordinator
