// The message that starts one inference request on a serving lane, the
// billing tenant it carries, and the media payload format in which a list of
// images or audio clips is packed before it is sealed.
//
// The prompt, images and audio travel sealed to the first-stage node's key;
// the Debug form shows only their lengths.
//
//   std::vector<uint8_t> media = frame_images({png_a, png_b});   // then sealed
//   auto items = split_image_frames(opened);                      // views into it
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ids.h"
#include "protocol/sampling_params.h"
#include "wire/codec.h"

namespace quorvane::protocol {

// A billing tenant: SHA-256 of "quorvane.tenant.v1" and the account name
// (crypto::tenant_id_of_account). Debug: TenantId(<the 32 bytes>).
struct TenantId {
  std::array<uint8_t, 32> bytes{};

  static constexpr bool kTransparent = true;
  static constexpr std::string_view kName = "TenantId";
  static constexpr auto kFields = wire::fields(wire::field("bytes", &TenantId::bytes));
  bool operator==(const TenantId&) const = default;
};

struct InferRequest {
  JobId job_id;
  uint64_t epoch = 0;
  RequestId request_id;
  std::array<uint8_t, 32> client_pubkey{};
  std::array<uint8_t, 32> sender_pubkey{};
  SamplingParams sampling;
  bool stream = false;
  std::optional<uint32_t> score_top_logprobs;
  std::optional<uint32_t> adapter;
  std::array<uint8_t, 24> nonce{};
  std::vector<uint8_t> prompt_ciphertext;
  std::vector<uint8_t> image_ciphertext;  // empty when there are no images
  std::optional<std::array<uint8_t, 24>> image_nonce;  // present exactly with images
  std::vector<uint32_t> image_positions;
  std::vector<uint8_t> audio_ciphertext;
  std::optional<std::array<uint8_t, 24>> audio_nonce;
  std::vector<uint32_t> audio_positions;
  std::optional<TenantId> tenant_id;

  using T = InferRequest;
  static constexpr std::string_view kName = "InferRequest";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
      wire::field("request_id", &T::request_id), wire::field("client_pubkey", &T::client_pubkey),
      wire::field("sender_pubkey", &T::sender_pubkey), wire::field("sampling", &T::sampling),
      wire::field("stream", &T::stream),
      wire::field("score_top_logprobs", &T::score_top_logprobs),
      wire::field("adapter", &T::adapter), wire::field("nonce", &T::nonce),
      wire::field("prompt_ciphertext", &T::prompt_ciphertext),
      wire::field("image_ciphertext", &T::image_ciphertext),
      wire::field("image_nonce", &T::image_nonce),
      wire::field("image_positions", &T::image_positions),
      wire::field("audio_ciphertext", &T::audio_ciphertext),
      wire::field("audio_nonce", &T::audio_nonce),
      wire::field("audio_positions", &T::audio_positions), wire::field("tenant_id", &T::tenant_id));
  // Every field but the three ciphertexts, then "prompt_ciphertext_len",
  // "image_ciphertext_len" and "audio_ciphertext_len".
  static void wire_debug(wire::DebugWriter& d, const InferRequest& v);
  bool operator==(const InferRequest&) const = default;
};

// Each item as a u32 little-endian length and its bytes; no count, no
// trailer. Each item must be shorter than 4 GiB.
std::vector<uint8_t> frame_images(std::span<const std::vector<uint8_t>> items);

// The items of a media payload as views into it. Fails with "image frame
// length L overruns payload" or "trailing bytes in image payload".
std::expected<std::vector<std::span<const uint8_t>>, std::string> split_image_frames(
    std::span<const uint8_t> payload);

}  // namespace quorvane::protocol
