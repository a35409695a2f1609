#include "protocol/sampling_params.h"

#include <cstring>

#include "wire/wire.h"

namespace quorvane::protocol {

namespace {

// The binary writer's byte layout without its refusals: preimages take NaN
// bit patterns as they are.
class PreimageWriter {
 public:
  explicit PreimageWriter(std::vector<uint8_t>& out) : out_(out) {}
  void raw(const void* src, size_t n) {
    const auto* p = static_cast<const uint8_t*>(src);
    out_.insert(out_.end(), p, p + n);
  }
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { raw(&v, 2); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void f32(float v) { raw(&v, 4); }
  void f64(double v) { raw(&v, 8); }
  void len(size_t n) { u32(static_cast<uint32_t>(n)); }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace

std::vector<uint8_t> canonical_preimage(const SamplingParams& p) {
  std::vector<uint8_t> out;
  out.reserve(wire::encoded_len(static_cast<const SamplingParamsFields&>(p)));
  PreimageWriter w(out);
  wire::Codec<SamplingParamsFields>::write(w, p);
  return out;
}

}  // namespace quorvane::protocol

namespace quorvane::wire {

void Codec<protocol::SamplingParams>::debug(DebugWriter& d, const protocol::SamplingParams& v) {
  d.begin_struct("SamplingParams");
  d.field("max_tokens");
  Codec<uint32_t>::debug(d, v.max_tokens);
  d.field("temperature");
  Codec<float>::debug(d, v.temperature);
  d.field("top_p");
  Codec<float>::debug(d, v.top_p);
  d.field("top_k");
  Codec<uint32_t>::debug(d, v.top_k);
  d.field("repetition_penalty");
  Codec<float>::debug(d, v.repetition_penalty);
  d.field("seed");
  Codec<uint64_t>::debug(d, v.seed);
  d.field("stop_tokens_len");
  d.text(std::to_string(v.stop_tokens.size()));
  d.field("stop_strings_len");
  d.text(std::to_string(v.stop_strings.size()));
  d.end_struct();
}

}  // namespace quorvane::wire
