#include "protocol/train_stream_messages.h"

#include <fmt/format.h>

namespace quorvane::protocol {

std::expected<void, std::string> check_stream_open(const TrainStreamOpen& open) {
  if (open.requested_window == 0) {
    return std::unexpected(std::string("training stream window must be non-zero"));
  }
  return {};
}

std::string TrainStreamErrorKind::message() const {
  struct Visit {
    std::string operator()(const StreamStaleEpoch& e) const {
      return fmt::format(
          "stream epoch {} is not the session's current epoch {} — re-open against the current "
          "epoch",
          e.stream_epoch, e.node_epoch);
    }
    std::string operator()(const StreamInvalidStream&) const {
      return "invalid or concurrent resident training stream";
    }
    std::string operator()(const StreamLossFnMismatch&) const {
      return "the stream's loss function does not match its data assignment";
    }
    std::string operator()(const StreamDataOpenFailed&) const {
      return "the assigned training corpus could not be opened";
    }
    std::string operator()(const StreamDataDecodeFailed&) const {
      return "a batch from the assigned corpus failed to decode";
    }
    std::string operator()(const StreamShapeMismatch&) const {
      return "batch shape does not match the stream";
    }
    std::string operator()(const StreamStepOutOfOrder& e) const {
      return fmt::format("expected stream step {}, got {}", e.expected, e.got);
    }
    std::string operator()(const StreamOom&) const {
      return "the node ran out of memory for this stream";
    }
    std::string operator()(const StreamCommitPoisoned&) const {
      return "atomic commit failed after decision; job is poisoned";
    }
    std::string operator()(const StreamAborted&) const {
      return "atomic update aborted before commit";
    }
    std::string operator()(const StreamInternal&) const {
      return "the node failed to serve this stream";
    }
    std::string operator()(const StreamStageLoading&) const {
      return "a stage of the session is loading — retry once the session is ready";
    }
    std::string operator()(const StreamRolledBack& e) const {
      return fmt::format(
          "a node of the session was lost and the session rolled back to step {} — re-sync to "
          "that step",
          e.step);
    }
    std::string operator()(const StreamBookFull&) const {
      return "the coordinator holds too many unfinished steps of this session — retry once they "
             "finish";
    }
    std::string operator()(const StreamPermitsFull&) const {
      return "the coordinator holds too many open streams of this session — close one, then retry";
    }
  };
  return std::visit(Visit{}, static_cast<const variant&>(*this));
}

std::optional<TrainStreamDelta> progress_delta(const std::optional<TrainStreamProgress>& prev,
                                               const TrainStreamProgress& now) {
  const bool same = prev && prev->job_id == now.job_id && prev->epoch == now.epoch &&
                    prev->stream_id == now.stream_id;
  const uint64_t n_prev = same ? prev->completed_steps : 0;
  const uint64_t tok_prev = same ? prev->num_tokens : 0;
  const double mean_prev = same ? static_cast<double>(prev->mean_loss) : 0.0;
  const double secs_prev = same ? static_cast<double>(prev->step_secs) : 0.0;
  if (now.completed_steps <= n_prev || now.num_tokens < tok_prev) return std::nullopt;
  TrainStreamDelta d;
  d.steps = now.completed_steps - n_prev;
  d.tokens = now.num_tokens - tok_prev;
  const double mean_now = now.mean_loss;
  // (mean_now * n_now - mean_prev * n_prev) / d, rearranged so that no large
  // total is formed: n_now = n_prev + d.
  const double ratio = static_cast<double>(n_prev) / static_cast<double>(d.steps);
  d.mean_loss = n_prev == 0 ? mean_now : mean_now + (mean_now - mean_prev) * ratio;
  d.secs = static_cast<double>(now.step_secs) - secs_prev;
  return d;
}

}  // namespace quorvane::protocol

size_t std::hash<quorvane::protocol::TrainStreamTxn>::operator()(
    const quorvane::protocol::TrainStreamTxn& t) const noexcept {
  size_t h = std::hash<quorvane::protocol::JobId>{}(t.job_id);
  auto mix = [&h](uint64_t v) {
    h ^= std::hash<uint64_t>{}(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  };
  mix(t.version);
  mix(t.epoch);
  mix(t.stream_id);
  mix(t.step);
  return h;
}
