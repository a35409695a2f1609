#include "protocol/tensor_envelope.h"

namespace quorvane::protocol {

void ReplicaSyncEnvelope::wire_debug(wire::DebugWriter& d, const ReplicaSyncEnvelope& v) {
  d.begin_struct(kName);
  d.field("job_id");
  wire::Codec<JobId>::debug(d, v.job_id);
  auto num = [&](std::string_view name, auto x) {
    d.field(name);
    wire::Codec<decltype(x)>::debug(d, x);
  };
  num("epoch", v.epoch);
  num("stage", v.stage);
  num("src_replica", v.src_replica);
  num("dst_replica", v.dst_replica);
  num("sender_step", v.sender_step);
  num("layer_index_in_stage", v.layer_index_in_stage);
  num("self_weight", v.self_weight);
  d.field("nonce");
  wire::Codec<std::array<uint8_t, 24>>::debug(d, v.nonce);
  d.field("indices_len");
  d.text(std::to_string(v.indices.size()));
  d.field("ciphertext_len");
  d.text(std::to_string(v.ciphertext.size()));
  d.end_struct();
}

}  // namespace quorvane::protocol
