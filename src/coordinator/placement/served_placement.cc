#include "coordinator/placement/served_placement.h"

#include <algorithm>
#include <numeric>

#include "coordinator/placement/perf_class.h"
#include "coordinator/placement/relay_map.h"
#include "models/arch_spec.h"
#include "models/param_count.h"

namespace quorvane::coordinator::placement {

namespace {

bool advertises(const RegisteredNode& n, std::string_view kernel) {
  const auto& caps = n.offer.kernel_capabilities;
  return std::find(caps.begin(), caps.end(), kernel) != caps.end();
}

// Keeps the nodes advertising every kernel of `kernels`; refuses with
// `refusal(kernel)` naming the first kernel nobody advertises.
template <class Refusal>
std::optional<PartitionError> narrow_by_kernels(std::vector<Candidate>& nodes,
                                                const std::vector<std::string>& kernels,
                                                Refusal refusal) {
  for (const auto& k : kernels) {
    if (std::none_of(nodes.begin(), nodes.end(),
                     [&](const Candidate& c) { return advertises(*c.node, k); })) {
      return refusal(k);
    }
  }
  std::erase_if(nodes, [&](const Candidate& c) {
    return !std::all_of(kernels.begin(), kernels.end(),
                        [&](const std::string& k) { return advertises(*c.node, k); });
  });
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ties_embeddings(const protocol::ModelRef& m) {
  if (!m.arch_spec_json) return false;
  auto arch = models::ArchSpec::from_json(*m.arch_spec_json);
  return arch && arch->tie_word_embeddings.value_or(false);
}

// 4 bytes per parameter of the range.
uint64_t fp32_stage_bytes(const JobSpec& job, StageRange r) {
  const std::vector<uint64_t> params = models::block_param_counts(job.model);
  uint64_t sum = 0;
  for (uint32_t b = r.start; b < r.end && b < params.size(); ++b) {
    sum = sat_add(sum, sat_mul(params[b], 4));
  }
  return sum;
}

// have − need, as a signed difference; true when (h1, n1) is the tighter fit.
bool tighter(uint64_t h1, uint64_t n1, uint64_t h2, uint64_t n2) {
  const bool neg1 = h1 < n1, neg2 = h2 < n2;
  if (neg1 != neg2) return neg1;
  if (neg1) return n1 - h1 > n2 - h2;
  return h1 - n1 < h2 - n2;
}

}  // namespace

bool meets_speed_floor(std::string_view chip) {
  const std::string c = ascii_lower(chip);
  auto has = [&](std::string_view w) { return c.find(w) != std::string::npos; };
  return (has("apple") || has("m1") || has("m2") || has("m3") || has("m4")) &&
         (has("ultra") || has("max"));
}

std::expected<Candidates, PartitionError> placement_candidates(const Registry& reg,
                                                               const JobSpec& job,
                                                               const NodeSet& excluded,
                                                               const PlacementPurpose& purpose,
                                                               uint64_t now_secs, bool mlx_only) {
  Candidates out;
  for (const auto& [id, n] : reg.nodes()) {
    if (!reg.is_placeable(id, purpose, now_secs) || excluded.contains(id)) continue;
    if (n.verified.trust_level < job.min_trust) continue;
    if (mlx_only && n.offer.backend != protocol::Backend::kMlx) {
      ++out.non_mlx;
      continue;
    }
    out.nodes.push_back({id, &n});
  }
  if (auto e = narrow_by_kernels(out.nodes, job.model.required_kernels,
                                 [](const std::string& k) { return MissingKernel{k}; })) {
    return std::unexpected(*e);
  }
  if (auto ok = job.kernel_execution.validate(); !ok) {
    return std::unexpected(InvalidExecutionConfig{ok.error().message()});
  }
  std::vector<std::string> selected;
  for (const auto& o : job.kernel_execution.kernel_overrides) selected.push_back(o.capability);
  if (auto e = narrow_by_kernels(out.nodes, selected,
                                 [](const std::string& k) { return UnknownKernelOverride{k}; })) {
    return std::unexpected(*e);
  }
  return out;
}

std::expected<PipelineAssignment, PartitionError> greedy_assign_pipeline_served(
    const Registry& reg, const JobSpec& job, const PlacementOptions& opts,
    const PlacementContext& ctx) {
  const uint32_t p = job.stages, reps = job.replicas;
  if (p == 0 || reps == 0) return std::unexpected(DegenerateSpec{p, reps});
  const bool mlx_only = opts.mlx_only && !opts.mlx_only_cancelled;
  auto cands = placement_candidates(reg, job, ctx.excluded, ctx.purpose, ctx.now_secs, mlx_only);
  if (!cands) return std::unexpected(cands.error());
  std::vector<Candidate> nodes = std::move(cands->nodes);

  const uint64_t needed64 = static_cast<uint64_t>(p) * reps;
  const uint32_t needed = needed64 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(needed64);
  if (nodes.size() < needed64) {
    if (cands->non_mlx > 0) {
      return std::unexpected(NotEnoughMlxNodes{needed, nodes.size(), cands->non_mlx, 0});
    }
    return std::unexpected(NotEnoughNodes{needed, nodes.size()});
  }
  if (!job.mixed_perf_classes) {
    auto bucket = select_perf_class_bucket(nodes, needed);
    if (!bucket) return std::unexpected(bucket.error());
    nodes = std::move(*bucket);
  }

  Room room = ctx.room;
  room.serving_budgets_bound = job.kind == JobKind::kInfer;
  std::vector<coordinator::Candidate> order;
  order.reserve(nodes.size());
  for (const auto& c : nodes) order.emplace_back(c.id, c.node);
  order_candidates(order, room, ctx.signals, NodeSet{});
  order.resize(needed);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return room.rank(a.first, *a.second) > room.rank(b.first, *b.second);
  });
  std::vector<Candidate> chosen;
  for (const auto& [id, n] : order) chosen.push_back({id, n});

  if (job.model.num_blocks < p) {
    return std::unexpected(ModelTooFewBlocks{job.model.num_blocks, p});
  }
  const Cut cut = parameter_cut(job, chosen, reps, p);
  if (idle_lora_range(job, cut)) return std::unexpected(IdleLoraStage{p});

  // Stage weights from the stage sizer of the chosen nodes' backends.
  std::vector<protocol::Backend> backends;
  for (const auto& c : chosen) {
    if (std::find(backends.begin(), backends.end(), c.node->offer.backend) == backends.end()) {
      backends.push_back(c.node->offer.backend);
    }
  }
  std::vector<uint64_t> weight(p);
  for (uint32_t s = 0; s < p; ++s) {
    weight[s] =
        opts.stage_bytes ? opts.stage_bytes(backends, cut[s]) : fp32_stage_bytes(job, cut[s]);
  }

  // The heaviest stage gets the roomiest group.
  auto group_min_rank = [&](uint32_t g) {
    uint64_t m = UINT64_MAX;
    for (uint32_t j = 0; j < reps; ++j) {
      const Candidate& c = chosen[static_cast<size_t>(g) * reps + j];
      m = std::min(m, room.rank(c.id, *c.node));
    }
    return m;
  };
  std::vector<uint32_t> stage_order(p), group_order(p);
  std::iota(stage_order.begin(), stage_order.end(), 0);
  std::iota(group_order.begin(), group_order.end(), 0);
  std::stable_sort(stage_order.begin(), stage_order.end(),
                   [&](uint32_t a, uint32_t b) { return weight[a] > weight[b]; });
  std::vector<uint64_t> min_rank(p);
  for (uint32_t g = 0; g < p; ++g) min_rank[g] = group_min_rank(g);
  std::stable_sort(group_order.begin(), group_order.end(),
                   [&](uint32_t a, uint32_t b) { return min_rank[a] > min_rank[b]; });
  std::vector<uint32_t> group_of(p);
  for (uint32_t i = 0; i < p; ++i) group_of[stage_order[i]] = group_order[i];

  const uint64_t scratch = activation_scratch(job.model.hidden_dim, job.inference, p);
  auto node_need = [&](const Candidate& c, uint32_t s) {
    const bool scratched = room.extra_committed && room.extra_committed->contains(c.id);
    return scratched ? sat_add(weight[s], scratch) : weight[s];
  };
  std::vector<protocol::NodeId> grid(needed64);
  for (uint32_t s = 0; s < p; ++s) {
    const Candidate* decider = nullptr;
    uint64_t decider_have = 0, decider_need = 0;
    std::optional<uint64_t> budget_room;
    for (uint32_t j = 0; j < reps; ++j) {
      const Candidate& c = chosen[static_cast<size_t>(group_of[s]) * reps + j];
      grid[static_cast<size_t>(s) * reps + j] = c.id;
      const uint64_t h = room.total(c.id, *c.node), n = node_need(c, s);
      if (!decider || tighter(h, n, decider_have, decider_need)) {
        decider = &c;
        decider_have = h;
        decider_need = n;
      }
      if (room.serving_budgets_bound && c.node->offer.serving_budgets) {
        const uint64_t d = room.device(c.id, *c.node);
        budget_room = budget_room ? std::min(*budget_room, d) : d;
      }
    }
    const uint64_t have = decider_have, need = decider_need;
    if (have < need) return std::unexpected(InsufficientMemory{s, need, have, p});
    if (budget_room && *budget_room < weight[s]) {
      return std::unexpected(InsufficientDeviceMemory{s, weight[s], *budget_room, p});
    }
  }

  // Anchors: every stage group keeps a node that does not sleep.
  std::unordered_map<protocol::NodeId, const RegisteredNode*, NodeIdHash> by_id;
  for (const auto& c : chosen) by_id[c.id] = c.node;
  auto room_of = [&](const protocol::NodeId& id) {
    const RegisteredNode& n = *by_id.at(id);
    return coordinator::NodeRoom{room.total(id, n), room.device(id, n)};
  };
  std::vector<coordinator::NodeRoom> stage_need(p);
  for (uint32_t s = 0; s < p; ++s) {
    stage_need[s] = coordinator::NodeRoom{weight[s], room.serving_budgets_bound ? weight[s] : 0};
  }
  spread_reliable_anchors(grid, stage_need, reps, {}, room_of, [&](const protocol::NodeId& id) {
    return is_reliable(by_id.at(id)->offer);
  });

  // Link-aware order of the groups.
  std::vector<StageBytes> needs(p), rooms(p);
  for (uint32_t s = 0; s < p; ++s) {
    needs[s] = {stage_need[s].device_bytes, stage_need[s].total_bytes};
    rooms[s] = {UINT64_MAX, UINT64_MAX};
    for (uint32_t j = 0; j < reps; ++j) {
      const coordinator::NodeRoom r = room_of(grid[static_cast<size_t>(s) * reps + j]);
      rooms[s].device = std::min(rooms[s].device, r.device_bytes);
      rooms[s].total = std::min(rooms[s].total, r.total_bytes);
    }
  }
  std::vector<uint32_t> link_order(p);
  std::iota(link_order.begin(), link_order.end(), 0);
  PipelineAssignment out;
  out.summary = optimize_stage_groups_for_links(link_order, grid, reps, needs, rooms, {}, ctx.links,
                                                residual_activation_transfer_bytes(job));
  std::vector<protocol::NodeId> slots(needed64);
  for (uint32_t s = 0; s < p; ++s) {
    for (uint32_t j = 0; j < reps; ++j) {
      slots[static_cast<size_t>(s) * reps + j] =
          grid[j + static_cast<size_t>(reps) * link_order[s]];
    }
  }

  // Assignments.
  const auto relay_map = peer_relay_map_from_registry(reg, ctx.relay_epoch, ctx.now_ms);
  const bool tied = p >= 2 && ties_embeddings(job.model);
  auto peer_ref = [&](const protocol::NodeId& self, const protocol::NodeId& peer) {
    const RegisteredNode& a = *by_id.at(self);
    const RegisteredNode& b = *by_id.at(peer);
    return protocol::PeerRef{peer, b.offer.x25519_pubkey, peer_relay_mode(a, b)};
  };
  auto at = [&](uint32_t s, uint32_t r) { return slots[static_cast<size_t>(s) * reps + r]; };
  for (uint32_t s = 0; s < p; ++s) {
    for (uint32_t r = 0; r < reps; ++r) {
      const protocol::NodeId id = at(s, r);
      protocol::MeshAssign m = protocol::MeshAssign::defaults();
      m.model = job.model;
      m.optimizer = job.optimizer;
      m.inference = job.inference;
      m.execution = job.kernel_execution;
      m.stage.stage_index = s;
      m.stage.num_stages = p;
      m.stage.layer_range = {cut[s].start, cut[s].end};
      m.stage.replica_index = r;
      m.stage.num_replicas = reps;
      if (s > 0) m.neighbors.prev_stage.push_back(peer_ref(id, at(s - 1, r)));
      if (s + 1 < p) m.neighbors.next_stage.push_back(peer_ref(id, at(s + 1, r)));
      if (tied && r == 0 && at(0, 0) != at(p - 1, 0)) {
        if (s == 0) m.tie_partner = peer_ref(id, at(p - 1, 0));
        if (s == p - 1) m.tie_partner = peer_ref(id, at(0, 0));
      }
      m.peer_relay_map = relay_map;
      protocol::DataCorpus corpus;
      corpus.shard_uri =
          "synthetic://seed=" + std::to_string(sat_add(job.data_seed, sat_add(sat_mul(256, s), r)));
      corpus.content_hash = "synthetic";
      corpus.shard_range = {0, 1024};
      corpus.batch = 1;
      corpus.seq_len = 32;
      m.data = corpus;
      out.assigns.emplace_back(id, std::move(m));
    }
  }
  return out;
}

}  // namespace quorvane::coordinator::placement
