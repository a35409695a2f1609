#include "node/checkpoint/tensor_envelope_seal.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>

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

class PlainCodecs final : public EnvelopeCodecs {
 public:
  std::expected<std::vector<uint8_t>, CodecError> encode(
      const protocol::CompressionConfig& cfg, std::span<const uint32_t>,
      std::span<const float> data) const override {
    if (cfg.codec != CompressionCodec::kNone)
      return std::unexpected(CodecError{false, "codec not available in this build"});
    std::vector<uint8_t> out(data.size() * 4);
    for (size_t i = 0; i < data.size(); ++i) {
      uint32_t b = std::bit_cast<uint32_t>(data[i]);
      for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(b >> (8 * k));
    }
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
    for (size_t i = 0; i < out.size(); ++i) {
      uint32_t b = 0;
      for (int k = 0; k < 4; ++k) b |= uint32_t{p[4 * i + k]} << (8 * k);
      out[i] = std::bit_cast<float>(b);
    }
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
  uint64_t count = tensor.token_ids.size();
  if (count > UINT32_MAX) return fail_text("token sidecar length exceeds u32");
  if (count > 0) {
    if (auto ok = check_token_sidecar_shape(tensor.shape, count); !ok) return fail(ok.error());
    payload->reserve(payload->size() + 4 * count);
    for (uint32_t id : tensor.token_ids) put_le(*payload, id, 4);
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
  auto frame = session.seal(aad, *payload);
  if (!frame) return fail(CkptError(frame.error()).wrap("session seal"));
  env.seq = frame->seq;
  env.ciphertext = std::move(frame->ciphertext);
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
  auto plain = session.open(env.seq, aad, env.ciphertext);
  if (!plain) return fail(CkptError(plain.error()).wrap("session open"));
  uint64_t side = 4 * uint64_t{env.token_id_count};
  if (plain->size() < side) return fail_text("encrypted tensor shorter than token sidecar");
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
  auto cfg = assign.compression;
  cfg.codec = env.codec;
  std::span<const uint8_t> payload(plain->data(), plain->size() - side);
  auto values = codecs.decode(cfg, env.shape, payload);
  if (!values) return fail_text(fmt::format("compress decode: {}", values.error().message()));
  uint64_t product = 1;
  bool overflow = false;
  for (uint32_t d : env.shape) overflow |= __builtin_mul_overflow(product, uint64_t{d}, &product);
  if (overflow || product > SIZE_MAX)
    return fail_text(fmt::format("tensor shape {} overflows usize", shape_text(env.shape)));
  if (product != values->size())
    return fail_text(fmt::format("tensor element count {} disagrees with shape {} (= {})",
                                 values->size(), shape_text(env.shape), product));
  if (auto ok = check_finite(*values); !ok)
    return fail(std::move(ok.error())
                    .wrap(fmt::format("cross-stage tensor mb={} {}->{}", env.microbatch_id,
                                      env.src_stage, env.dst_stage)));
  std::vector<uint32_t> ids;
  if (env.token_id_count > 0) {
    ids.resize(env.token_id_count);
    const uint8_t* p = plain->data() + payload.size();
    for (size_t i = 0; i < ids.size(); ++i) {
      uint32_t v = 0;
      for (int k = 0; k < 4; ++k) v |= uint32_t{p[4 * i + k]} << (8 * k);
      ids[i] = v;
    }
    if (auto ok = check_token_sidecar_shape(env.shape, ids.size()); !ok) return fail(ok.error());
  }
  backend::Tensor t{env.shape, std::move(*values), {}};
  return std::move(t).with_token_ids(std::move(ids));
}

}  // namespace quorvane::node::checkpoint
