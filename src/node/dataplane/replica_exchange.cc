#include "node/dataplane/replica_exchange.h"

#include <bit>
#include <cmath>
#include <map>
#include <set>

#include "base/le_bytes.h"
#include "crypto/box.h"
#include "node/dataplane/dataplane_log.h"
#include "node/dataplane/stage_wait.h"
#include "node/replica/quantized_payload.h"

namespace quorvane::node {

namespace msg = protocol::msg;
using namespace std::chrono_literals;

namespace {

constexpr std::array<uint8_t, 4> kMagic = {'Q', 'R', 'S', '1'};

uint32_t num_layers_of(const MeshAssign& a) {
  const auto& r = a.stage.layer_range;
  return r.end > r.start ? r.end - r.start : 1;
}

float self_weight_of(const MeshAssign& a) {
  return std::holds_alternative<protocol::JoinActive>(a.join_phase) ? 1.0f : 0.0f;
}

// Reads little-endian fields, failing with "replica sync payload truncated".
struct Cursor {
  std::span<const uint8_t> b;
  size_t off = 0;
  bool take(size_t n, const uint8_t** p) {
    if (b.size() - off < n) return false;
    *p = b.data() + off;
    off += n;
    return true;
  }
};

}  // namespace

std::vector<uint8_t> encode_replica_sync_payload(const ReplicaSyncEnvelope& env,
                                                 std::span<const uint8_t> values) {
  std::vector<uint8_t> out;
  out.reserve(60 + 4 * env.indices.size() + values.size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.insert(out.end(), env.job_id.bytes().begin(), env.job_id.bytes().end());
  append_le(out, env.epoch);
  append_le(out, env.stage);
  append_le(out, env.src_replica);
  append_le(out, env.dst_replica);
  append_le(out, env.sender_step);
  append_le(out, env.layer_index_in_stage);
  append_le(out, std::bit_cast<uint32_t>(env.self_weight));
  append_le(out, static_cast<uint32_t>(env.indices.size()));
  for (uint32_t i : env.indices) append_le(out, i);
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

std::expected<std::vector<float>, std::string> decode_replica_sync_payload(
    const ReplicaSyncEnvelope& env, std::span<const uint8_t> bytes, bool quantized) {
  const std::string kTruncated = "replica sync payload truncated";
  Cursor c{bytes};
  const uint8_t* p = nullptr;
  if (!c.take(4, &p)) return std::unexpected(kTruncated);
  if (!std::equal(kMagic.begin(), kMagic.end(), p)) {
    return std::unexpected("missing replica sync payload header");
  }
  auto mismatch = [](std::string_view field) {
    return std::unexpected("sealed metadata mismatch: " + std::string(field));
  };
  if (!c.take(16, &p)) return std::unexpected(kTruncated);
  if (!std::equal(env.job_id.bytes().begin(), env.job_id.bytes().end(), p)) {
    return mismatch("job_id");
  }
  auto u64 = [&](uint64_t want, std::string_view field) -> std::expected<void, std::string> {
    if (!c.take(8, &p)) return std::unexpected(kTruncated);
    if (load_le<uint64_t>(p) != want) return mismatch(field);
    return {};
  };
  auto u32 = [&](uint32_t want, std::string_view field) -> std::expected<void, std::string> {
    if (!c.take(4, &p)) return std::unexpected(kTruncated);
    if (load_le<uint32_t>(p) != want) return mismatch(field);
    return {};
  };
  if (auto r = u64(env.epoch, "epoch"); !r) return std::unexpected(r.error());
  if (auto r = u32(env.stage, "stage"); !r) return std::unexpected(r.error());
  if (auto r = u32(env.src_replica, "src_replica"); !r) return std::unexpected(r.error());
  if (auto r = u32(env.dst_replica, "dst_replica"); !r) return std::unexpected(r.error());
  if (auto r = u64(env.sender_step, "sender_step"); !r) return std::unexpected(r.error());
  if (auto r = u32(env.layer_index_in_stage, "layer_index_in_stage"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = u32(std::bit_cast<uint32_t>(env.self_weight), "self_weight"); !r) {
    return std::unexpected(r.error());
  }
  if (!c.take(4, &p)) return std::unexpected(kTruncated);
  if (load_le<uint32_t>(p) != env.indices.size()) return mismatch("indices length");
  for (size_t i = 0; i < env.indices.size(); ++i) {
    if (!c.take(4, &p)) return std::unexpected(kTruncated);
    if (load_le<uint32_t>(p) != env.indices[i]) return mismatch("index " + std::to_string(i));
  }
  const std::span<const uint8_t> rest = bytes.subspan(c.off);
  if (quantized) return replica::decode_quantized_payload(rest);
  if (rest.size() % 4 != 0) return std::unexpected("raw replica sync payload has trailing bytes");
  std::vector<float> out(rest.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = std::bit_cast<float>(load_le<uint32_t>(rest.data() + 4 * i));
  }
  return out;
}

SpartaDecoded decode_sparta_envelope(const crypto::Keypair& node_key, const MeshAssign& assign,
                                     const StageRole& role, ReplayGuard& guard, uint32_t layer,
                                     const ReplicaSyncEnvelope& env) {
  if (env.layer_index_in_stage >= num_layers_of(assign)) return SpartaDrop{};
  if (env.job_id != assign.job_id) return SpartaDrop{};
  if (env.stage != role.stage_index) return SpartaDrop{};
  if (env.indices.size() > kSubsetCap) {
    dataplane_log().warn(
        "replica sync: dropped an update over the subset cap src_replica={} indices={}",
        env.src_replica, env.indices.size());
    return SpartaDrop{};
  }
  if (env.layer_index_in_stage != layer) return SpartaKeep{};
  if (env.epoch < assign.epoch) {
    dataplane_log().warn("replica sync: dropped stale-epoch update src_replica={} env_epoch={}",
                         env.src_replica, env.epoch);
    return SpartaDrop{};
  }
  const protocol::ReplicaPeer* sender = nullptr;
  for (const auto& p : role.replica_peers) {
    if (p.replica_index == env.src_replica) {
      sender = &p;
      break;
    }
  }
  if (!sender) {
    dataplane_log().warn("replica sync: unknown sender replica src_replica={}", env.src_replica);
    return SpartaDrop{};
  }
  auto plain = crypto::open(node_key, sender->peer.x25519_pubkey, env.nonce, env.ciphertext);
  if (!plain) {
    dataplane_log().warn("replica sync: open failed error={}", plain.error().message());
    return SpartaDrop{};
  }
  auto values = decode_replica_sync_payload(env, *plain, assign.optimizer.quantize_payload);
  if (!values) {
    dataplane_log().warn("replica sync: sealed metadata mismatch error={} src_replica={}",
                         values.error(), env.src_replica);
    return SpartaDrop{};
  }
  if (!guard.admit({env.epoch, env.sender_step, env.src_replica, layer})) {
    dataplane_log().warn("replica sync: dropped replayed update src_replica={} sender_step={}",
                         env.src_replica, env.sender_step);
    return SpartaDrop{};
  }
  const bool finite =
      std::all_of(values->begin(), values->end(), [](float v) { return std::isfinite(v); });
  if (values->size() != env.indices.size() || !finite) {
    dataplane_log().warn(
        "replica sync: rejected non-finite or length-mismatched values src_replica={}",
        env.src_replica);
    return SpartaDrop{};
  }
  return SpartaAccepted{
      replica::Incoming{env.indices, std::move(*values), env.sender_step, layer, env.self_weight},
      env.src_replica};
}

asio::awaitable<std::expected<void, StageError>> run_sparta_sync(SyncContext ctx) {
  const MeshAssign& a = ctx.assign;
  if (drain_background(ctx.transport, ctx.inbox, ctx.slot, a.job_id, ctx.watch)) {
    co_return std::unexpected(SessionEnding{});
  }
  const uint32_t num_layers = num_layers_of(a);
  const float self_weight = self_weight_of(a);
  if (self_weight == 0) {
    dataplane_log().debug(
        "replica sync: ghosting — contributing self-weight 0 (rejoin warm-up, #181) stage={} "
        "replica={} step={}",
        ctx.role.stage_index, ctx.role.replica_index, ctx.step);
  }
  const auto& opt = a.optimizer;
  if (opt.reducer_timeout_ms <= opt.sender_timeout_ms) {
    co_return std::unexpected(StageFailure{
        "SPARTA chunked-reduce invariant violated: reducer_timeout_ms (" +
        std::to_string(opt.reducer_timeout_ms) +
        ") must be strictly greater than sender_timeout_ms (" +
        std::to_string(opt.sender_timeout_ms) +
        ") — otherwise reducers are banned while waiting on senders, collapsing the round (#183)"});
  }
  const MonoDuration sender_deadline = std::chrono::milliseconds(opt.sender_timeout_ms);
  const MonoDuration reducer_deadline = std::chrono::milliseconds(opt.reducer_timeout_ms);

  for (uint32_t layer = 0; layer < num_layers; ++layer) {
    const auto count = ctx.stage.layer_param_count(layer);
    if (!count) continue;
    const uint64_t budget = *count >= 10 ? std::min<uint64_t>(*count / 10, kSubsetCap) : 1;
    auto picked = replica::pick_indices(*count, budget, a.compression.seed, layer, ctx.step);
    if (!picked) co_return std::unexpected(StageFailure{picked.error().message()});
    const std::vector<uint32_t>& indices = *picked;
    if (indices.empty()) continue;
    auto local = ctx.stage.get_param_subset(layer, indices);
    if (!local)
      co_return std::unexpected(StageFailure{"get_param_subset: " + local.error().message()});
    std::vector<float> outgoing = *local;
    if (ctx.role.byzantine_nan) {
      outgoing.assign(outgoing.size(), std::bit_cast<float>(uint32_t{0x7fc00000}));
    }
    std::vector<uint8_t> value_bytes;
    if (opt.quantize_payload) {
      value_bytes = replica::encode_quantized_payload(outgoing);
    } else {
      value_bytes.resize(outgoing.size() * 4);
      for (size_t i = 0; i < outgoing.size(); ++i) {
        store_le(value_bytes.data() + 4 * i, std::bit_cast<uint32_t>(outgoing[i]));
      }
    }
    for (const auto& peer : ctx.role.replica_peers) {
      ReplicaSyncEnvelope env;
      env.job_id = a.job_id;
      env.epoch = a.epoch;
      env.stage = ctx.role.stage_index;
      env.src_replica = ctx.role.replica_index;
      env.dst_replica = peer.replica_index;
      env.sender_step = ctx.step;
      env.layer_index_in_stage = layer;
      env.self_weight = self_weight;
      env.indices = indices;
      const auto payload = encode_replica_sync_payload(env, value_bytes);
      auto sealed = crypto::seal(ctx.node_key, peer.peer.x25519_pubkey, payload);
      if (!sealed) {
        co_return std::unexpected(StageFailure{"replica sync seal: " + sealed.error().message()});
      }
      env.nonce = sealed->nonce;
      env.ciphertext = std::move(sealed->box);
      if (auto r = ctx.transport.send(msg::ReplicaSync{std::move(env)}); !r) {
        co_return std::unexpected(r.error());
      }
    }

    std::vector<uint32_t> expected;
    for (const auto& p : ctx.role.replica_peers) expected.push_back(p.replica_index);
    std::map<uint32_t, replica::Incoming> contributions;
    std::vector<float> result = *local;
    const MonoTime layer_deadline = std::chrono::steady_clock::now() + reducer_deadline;

    for (auto [lo, hi] : replica::chunk_ranges(indices.size())) {
      const MonoTime chunk_deadline =
          std::min(std::chrono::steady_clock::now() + sender_deadline, layer_deadline);
      for (;;) {
        if (drain_background(ctx.transport, ctx.inbox, ctx.slot, a.job_id, ctx.watch)) {
          co_return std::unexpected(SessionEnding{});
        }
        auto& q = ctx.inbox.envelopes;
        for (auto it = q.begin(); it != q.end();) {
          auto d = decode_sparta_envelope(ctx.node_key, a, ctx.role, ctx.guard, layer, *it);
          if (std::holds_alternative<SpartaKeep>(d)) {
            ++it;
            continue;
          }
          if (auto* acc = std::get_if<SpartaAccepted>(&d)) {
            contributions.insert_or_assign(acc->src_replica, std::move(acc->incoming));
          }
          it = q.erase(it);
        }
        if (contributions.size() >= expected.size()) break;
        const MonoTime now = std::chrono::steady_clock::now();
        if (now >= chunk_deadline) break;
        co_await sleep_for(std::min<MonoDuration>(chunk_deadline - now, 20ms));
      }
      std::set<uint32_t> delivered;
      for (const auto& [r, _] : contributions) delivered.insert(r);
      const auto peers = replica::keep_for_chunk(std::span<const uint32_t>(expected), delivered);
      for (uint32_t r : peers.banned) {
        dataplane_log().warn(
            "replica sync: peer missed chunk deadline — banned for this chunk (kept for others) "
            "src_replica={} layer={} chunk_start={}",
            r, layer, lo);
      }
      std::vector<replica::Incoming> remotes;
      for (uint32_t r : peers.kept) remotes.push_back(contributions.at(r));
      replica::ChunkInput in{std::span<const uint32_t>(indices).subspan(lo, hi - lo),
                             std::span<const float>(*local).subspan(lo, hi - lo),
                             remotes,
                             ctx.step,
                             layer,
                             opt.max_staleness,
                             self_weight};
      auto reduced = ctx.reducer.reduce_chunk(in);
      if (!reduced) {
        co_return std::unexpected(StageFailure{"sparta reduce: " + reduced.error().message()});
      }
      std::copy(reduced->begin(), reduced->end(), result.begin() + static_cast<ptrdiff_t>(lo));
    }
    if (auto w = ctx.stage.set_param_subset(layer, indices, result); !w) {
      co_return std::unexpected(StageFailure{"set_param_subset: " + w.error().message()});
    }
  }
  dataplane_log().info(
      "replica sync completed job_id={} stage={} replica={} step={} peers={} layers={}",
      a.job_id.to_string(), ctx.role.stage_index, ctx.role.replica_index, ctx.step,
      ctx.role.replica_peers.size(), num_layers);
  co_return std::expected<void, StageError>{};
}

bool tie_weight_over_cap(const MeshAssign& assign, uint32_t stage, uint64_t step, size_t floats) {
  if (floats <= kMaxMessageBytes / 4) return false;
  dataplane_log().warn(
      "tie weight frame over the transport cap: not sent, this end keeps its own weight job={} "
      "epoch={} stage={} step={} floats={} frame_bytes={} cap={}",
      assign.job_id.to_string(), assign.epoch, stage, step, floats, uint64_t{floats} * 4,
      kMaxMessageBytes);
  return true;
}

std::expected<uint32_t, StageError> tie_frame_length(uint64_t len) {
  if (len > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        StageFailure{"tie frame: out of range integral type conversion attempted"});
  }
  return static_cast<uint32_t>(len);
}

}  // namespace quorvane::node
