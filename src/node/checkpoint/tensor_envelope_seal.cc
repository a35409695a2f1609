#include "node/checkpoint/tensor_envelope_seal.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>

#include "crypto/aead.h"
#include "node/checkpoint/events.h"
#include "node/checkpoint/object_format.h"

namespace quorvane::node::checkpoint {
namespace {

using protocol::CompressionCodec;

std::atomic<uint64_t> g_fallbacks{0};

struct FallbackState {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> last_warned;
  std::function<void(uint64_t, uint64_t)> publish;
};

FallbackState& fallback_state() {
  static FallbackState s;
  return s;
}

std::string_view codec_name(CompressionCodec c) {
  switch (c) {
    case CompressionCodec::kNone:
      return "None";
    case CompressionCodec::kColumnSpaceV1:
      return "ColumnSpaceV1";
    case CompressionCodec::kQuantInt8:
      return "QuantInt8";
  }
  return "?";
}

std::string shape_text(std::span<const uint32_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

void put_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Appends 32-bit values little-endian; on a little-endian host the bytes are
// copied as they are, without clearing the room first.
template <typename T>
void append_le32(std::vector<uint8_t>& out, std::span<const T> values) {
  static_assert(sizeof(T) == 4);
  if constexpr (std::endian::native == std::endian::little) {
    const auto* p = reinterpret_cast<const uint8_t*>(values.data());
    out.insert(out.end(), p, p + 4 * values.size());
  } else {
    for (T v : values) put_le(out, std::bit_cast<uint32_t>(v), 4);
  }
}

// A branch-free pass the compiler vectorises; check_finite names the first
// offending index when there is one.
bool all_finite(std::span<const float> values) {
  uint32_t bad = 0;
  for (float f : values) bad |= (std::bit_cast<uint32_t>(f) & 0x7F800000u) == 0x7F800000u;
  return bad == 0;
}

// Reads 32-bit little-endian values in place (nothing to do on a
// little-endian host).
void le32_to_native(std::span<float> values) {
  if constexpr (std::endian::native != std::endian::little) {
    for (float& f : values) {
      uint8_t b[4];
      std::memcpy(b, &f, 4);
      uint32_t v =
          uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
      f = std::bit_cast<float>(v);
    }
  }
}

class PlainCodecs final : public EnvelopeCodecs {
 public:
  std::expected<std::vector<uint8_t>, CodecError> encode(
      const protocol::CompressionConfig& cfg, std::span<const uint32_t>,
      std::span<const float> data) const override {
    if (cfg.codec != CompressionCodec::kNone)
      return std::unexpected(CodecError{false, "codec not available in this build"});
    std::vector<uint8_t> out;
    out.reserve(data.size() * 4);
    append_le32(out, data);
    return out;
  }
  std::expected<std::vector<float>, CodecError> decode(const protocol::CompressionConfig& cfg,
                                                       std::span<const uint32_t>,
                                                       std::span<const uint8_t> p) const override {
    if (cfg.codec != CompressionCodec::kNone)
      return std::unexpected(CodecError{false, "codec not available in this build"});
    if (p.size() % 4 != 0)
      return std::unexpected(CodecError{false, "payload length is not a multiple of 4"});
    std::vector<float> out(p.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), p.data(), p.size());
    le32_to_native(out);
    return out;
  }
};

void note_fallback(uint32_t src, uint32_t dst, uint64_t mb, const CodecError& e) {
  uint64_t total = g_fallbacks.fetch_add(1) + 1;
  auto& s = fallback_state();
  std::lock_guard g(s.mu);
  if (s.publish) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    s.publish(total, static_cast<uint64_t>(ms));
  }
  auto now = std::chrono::steady_clock::now();
  if (s.last_warned && now - *s.last_warned < std::chrono::seconds(30)) return;
  s.last_warned = now;
  emit(Level::kWarn,
       "compression overflowed on a finite tensor — sending uncompressed for this microbatch",
       {{"src_stage", std::to_string(src)},
        {"dst_stage", std::to_string(dst)},
        {"mb_id", std::to_string(mb)},
        {"fallback_count", std::to_string(total)},
        {"error", e.message()}});
}

}  // namespace

const EnvelopeCodecs& plain_codecs() {
  static PlainCodecs c;
  return c;
}

uint64_t compression_overflow_fallbacks() { return g_fallbacks.load(); }

void set_fallback_publisher(std::function<void(uint64_t, uint64_t)> publish) {
  auto& s = fallback_state();
  std::lock_guard g(s.mu);
  s.publish = std::move(publish);
}

std::vector<uint8_t> envelope_aad(const protocol::TensorEnvelope& env) {
  std::vector<uint8_t> out;
  out.reserve(38 + 4 * env.shape.size());
  put_le(out, env.epoch, 8);
  put_le(out, env.src_stage, 4);
  put_le(out, env.dst_stage, 4);
  put_le(out, env.microbatch_id, 8);
  out.push_back(static_cast<uint8_t>(env.dtype));
  out.push_back(static_cast<uint8_t>(env.codec));
  put_le(out, env.token_id_count, 4);
  put_le(out, env.shape.size(), 8);
  for (uint32_t d : env.shape) put_le(out, d, 4);
  return out;
}

CkptResult<void> check_token_sidecar_shape(std::span<const uint32_t> shape, uint64_t count) {
  if (shape.size() < 2)
    return fail_text(
        fmt::format("token sidecar requires tensor shape [B,T,...], got {}", shape_text(shape)));
  uint64_t bt = uint64_t{shape[0]} * uint64_t{shape[1]};
  if (count != bt)
    return fail_text(
        fmt::format("token sidecar length {} disagrees with leading shape [{},{}] (= {})", count,
                    shape[0], shape[1], bt));
  return {};
}

CkptResult<protocol::TensorEnvelope> encrypt_envelope(const protocol::MeshAssign& assign,
                                                      crypto::TensorSession& session,
                                                      uint32_t src_stage, uint32_t dst_stage,
                                                      uint64_t microbatch_id,
                                                      const backend::Tensor& tensor,
                                                      const EnvelopeCodecs& codecs) {
  CompressionCodec codec = assign.compression.codec;
  // The sealed buffer: payload, token side-car, then room for the tag; it is
  // sealed in place and becomes the envelope's ciphertext.
  std::vector<uint8_t> sealed;
  const uint64_t count = tensor.token_ids.size();
  if (codec == CompressionCodec::kNone && &codecs == &plain_codecs()) {
    // The uncompressed codec never fails: its f32 bytes go straight into the
    // buffer that is sealed.
    if (count > UINT32_MAX) return fail_text("token sidecar length exceeds u32");
    if (count > 0) {
      if (auto ok = check_token_sidecar_shape(tensor.shape, count); !ok) return fail(ok.error());
    }
    sealed.reserve(4 * tensor.data.size() + 4 * count + crypto::kAeadTagLen);
    append_le32(sealed, std::span<const float>(tensor.data));
    append_le32(sealed, std::span<const uint32_t>(tensor.token_ids));
  } else {
    auto payload = codecs.encode(assign.compression, tensor.shape, tensor.data);
    if (!payload) {
      if (!payload.error().overflow)
        return fail_text(fmt::format("compress encode: {}", payload.error().message()));
      note_fallback(src_stage, dst_stage, microbatch_id, payload.error());
      auto plain_cfg = assign.compression;
      plain_cfg.codec = CompressionCodec::kNone;
      payload = codecs.encode(plain_cfg, tensor.shape, tensor.data);
      if (!payload)
        return fail_text(
            fmt::format("compress encode (uncompressed fallback): {}", payload.error().message()));
      codec = CompressionCodec::kNone;
    }
    if (count > UINT32_MAX) return fail_text("token sidecar length exceeds u32");
    if (count > 0) {
      if (auto ok = check_token_sidecar_shape(tensor.shape, count); !ok) return fail(ok.error());
    }
    sealed = std::move(*payload);
    sealed.reserve(sealed.size() + 4 * count + crypto::kAeadTagLen);
    append_le32(sealed, std::span<const uint32_t>(tensor.token_ids));
  }
  protocol::TensorEnvelope env;
  env.job_id = assign.job_id;
  env.epoch = assign.epoch;
  env.microbatch_id = microbatch_id;
  env.src_stage = src_stage;
  env.dst_stage = dst_stage;
  env.shape = tensor.shape;
  env.dtype = protocol::TensorDtype::kFp32;
  env.codec = codec;
  env.token_id_count = static_cast<uint32_t>(count);
  auto aad = envelope_aad(env);
  const size_t n = sealed.size();
  sealed.resize(n + crypto::kAeadTagLen);
  // In place: the plaintext is the buffer's own first n bytes.
  auto seq = session.seal_into(aad, std::span<const uint8_t>(sealed.data(), n), sealed);
  if (!seq) return fail(CkptError(seq.error()).wrap("session seal"));
  env.seq = *seq;
  env.ciphertext = std::move(sealed);
  return env;
}

CkptResult<backend::Tensor> decrypt_shaped(const protocol::MeshAssign& assign,
                                           crypto::TensorSession& session,
                                           const protocol::TensorEnvelope& env,
                                           uint32_t expected_width,
                                           std::optional<uint64_t> expected_rows,
                                           const EnvelopeCodecs& codecs) {
  auto want = assign.compression.codec;
  bool codec_ok = env.codec == want || (env.codec == CompressionCodec::kNone &&
                                        want == CompressionCodec::kColumnSpaceV1);
  if (!codec_ok)
    return fail_text(
        fmt::format("wire codec {} disagrees with assignment codec {} — wire-format skew (§9.3)",
                    codec_name(env.codec), codec_name(want)));
  auto aad = envelope_aad(env);
  // The uncompressed codec's values are the plaintext's own bytes: open
  // straight into the tensor's storage and read them in place. Other codecs
  // (and a length no f32 payload can have) go through a byte buffer.
  const size_t ct_len = env.ciphertext.size();
  const bool in_place = env.codec == CompressionCodec::kNone && &codecs == &plain_codecs() &&
                        ct_len >= crypto::kAeadTagLen && (ct_len - crypto::kAeadTagLen) % 4 == 0;
  std::vector<uint8_t> plain_bytes;
  std::vector<float> values;
  std::span<const uint8_t> plain;
  if (in_place) {
    values.resize((ct_len - crypto::kAeadTagLen) / 4);
    auto opened = session.open_into(
        env.seq, aad, env.ciphertext,
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(values.data()), 4 * values.size()));
    if (!opened) return fail(CkptError(opened.error()).wrap("session open"));
    plain = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()),
                                     4 * values.size());
  } else {
    auto opened = session.open_into(env.seq, aad, env.ciphertext, plain_bytes);
    if (!opened) return fail(CkptError(opened.error()).wrap("session open"));
    plain = plain_bytes;
  }
  uint64_t side = 4 * uint64_t{env.token_id_count};
  if (plain.size() < side) return fail_text("encrypted tensor shorter than token sidecar");
  if (env.shape.empty())
    return fail(ShapeRefused{ShapeRefused::Kind::kWidth, std::nullopt, expected_width});
  if (env.shape.back() != expected_width)
    return fail(ShapeRefused{ShapeRefused::Kind::kWidth, env.shape.back(), expected_width});
  if (expected_rows) {
    std::optional<uint64_t> rows = 1;
    for (size_t i = 0; i + 1 < env.shape.size(); ++i) {
      uint64_t r = 0;
      if (__builtin_mul_overflow(*rows, uint64_t{env.shape[i]}, &r)) {
        rows.reset();
        break;
      }
      rows = r;
    }
    if (rows != expected_rows)
      return fail(ShapeRefused{ShapeRefused::Kind::kRows, rows, *expected_rows});
  }
  const size_t payload_len = plain.size() - side;
  // Token ids follow the payload; read them before the values are trimmed.
  std::vector<uint32_t> ids(env.token_id_count);
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint8_t* p = plain.data() + payload_len + 4 * i;
    ids[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  if (in_place) {
    // Same check and order as the codec's own decode; the length is a
    // multiple of 4 here, so it cannot refuse.
    values.resize(payload_len / 4);
    le32_to_native(values);
  } else {
    auto cfg = assign.compression;
    cfg.codec = env.codec;
    auto decoded = codecs.decode(cfg, env.shape, plain.first(payload_len));
    if (!decoded) return fail_text(fmt::format("compress decode: {}", decoded.error().message()));
    values = std::move(*decoded);
  }
  uint64_t product = 1;
  bool overflow = false;
  for (uint32_t d : env.shape) overflow |= __builtin_mul_overflow(product, uint64_t{d}, &product);
  if (overflow || product > SIZE_MAX)
    return fail_text(fmt::format("tensor shape {} overflows usize", shape_text(env.shape)));
  if (product != values.size())
    return fail_text(fmt::format("tensor element count {} disagrees with shape {} (= {})",
                                 values.size(), shape_text(env.shape), product));
  if (auto ok = all_finite(values) ? CkptResult<void>{} : check_finite(values); !ok)
    return fail(std::move(ok.error())
                    .wrap(fmt::format("cross-stage tensor mb={} {}->{}", env.microbatch_id,
                                      env.src_stage, env.dst_stage)));
  if (!ids.empty()) {
    if (auto ok = check_token_sidecar_shape(env.shape, ids.size()); !ok) return fail(ok.error());
  }
  backend::Tensor t{env.shape, std::move(values), {}};
  return std::move(t).with_token_ids(std::move(ids));
}

}  // namespace quorvane::node::checkpoint
