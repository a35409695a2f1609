#include "protocol/infer_request.h"

#include <cstring>

#include "base/le_bytes.h"

namespace quorvane::protocol {

void InferRequest::wire_debug(wire::DebugWriter& d, const InferRequest& v) {
  d.begin_struct(kName);
  auto put = [&](std::string_view name, const auto& value) {
    d.field(name);
    wire::Codec<std::remove_cvref_t<decltype(value)>>::debug(d, value);
  };
  put("job_id", v.job_id);
  put("epoch", v.epoch);
  put("request_id", v.request_id);
  put("client_pubkey", v.client_pubkey);
  put("sender_pubkey", v.sender_pubkey);
  put("sampling", v.sampling);
  put("stream", v.stream);
  put("score_top_logprobs", v.score_top_logprobs);
  put("adapter", v.adapter);
  put("nonce", v.nonce);
  put("image_nonce", v.image_nonce);
  put("image_positions", v.image_positions);
  put("audio_nonce", v.audio_nonce);
  put("audio_positions", v.audio_positions);
  put("tenant_id", v.tenant_id);
  auto len = [&](std::string_view name, size_t n) {
    d.field(name);
    d.text(std::to_string(n));
  };
  len("prompt_ciphertext_len", v.prompt_ciphertext.size());
  len("image_ciphertext_len", v.image_ciphertext.size());
  len("audio_ciphertext_len", v.audio_ciphertext.size());
  d.end_struct();
}

std::vector<uint8_t> frame_images(std::span<const std::vector<uint8_t>> items) {
  size_t total = 0;
  for (const auto& item : items) total += 4 + item.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& item : items) {
    const uint32_t n = static_cast<uint32_t>(item.size());
    append_le(out, n);
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

std::expected<std::vector<std::span<const uint8_t>>, std::string> split_image_frames(
    std::span<const uint8_t> payload) {
  std::vector<std::span<const uint8_t>> items;
  size_t at = 0;
  while (payload.size() - at >= 4) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(payload[at + i]) << (8 * i);
    at += 4;
    if (payload.size() - at < n) {
      return std::unexpected("image frame length " + std::to_string(n) + " overruns payload");
    }
    items.push_back(payload.subspan(at, n));
    at += n;
  }
  if (at != payload.size()) return std::unexpected(std::string("trailing bytes in image payload"));
  return items;
}

}  // namespace quorvane::protocol
