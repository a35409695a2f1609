#include "coordinator/records/job_records.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "store/object_key.h"

namespace quorvane::coordinator {

namespace {

// The restore-point rule without a sibling digest, for a stateful job: only
// keys that are not weights state (unparsed keys, reducer siblings, adapters
// resume or adapters saves) count.
bool restorable_without_sibling(std::string_view key) {
  auto parsed = store::parse_node_object_key(key);
  if (!parsed || parsed->reducer) return true;
  if (const auto* r = std::get_if<store::ResumeShape>(&parsed->shape)) return r->adapters;
  if (const auto* n = std::get_if<store::NamedShape>(&parsed->shape)) return n->adapters;
  return false;
}

const ResumeLane* first_lane(const ResumeBoundary& b, uint32_t stage, uint32_t replica) {
  for (const auto& l : b.lanes) {
    if (l.stage == stage && l.replica == replica) return &l;
  }
  return nullptr;
}

}  // namespace

std::string sibling_key(std::string_view key) { return std::string(key) + ".reducer"; }

std::set<uint64_t> Candidates::steps() const {
  std::set<uint64_t> out;
  for (const auto& c : listed) out.insert(c.step);
  if (own) out.insert(own->step);
  if (carried) out.insert(carried->step);
  return out;
}

void JobRecords::insert(ObjectRecord rec) {
  uint64_t next = rec.seq == std::numeric_limits<uint64_t>::max() ? rec.seq : rec.seq + 1;
  next_seq_ = std::max(next_seq_, next);
  if (auto key = store::parse_node_object_key(rec.uri); key && !key->reducer) {
    if (const auto* e = std::get_if<store::EpochShape>(&key->shape)) {
      checkpoints_[rec.uri] = Checkpoint{e->epoch, e->step, key->stage, key->replica};
    } else if (const auto* r = std::get_if<store::ResumeShape>(&key->shape)) {
      resumes_[rec.uri] = ResumeRef{r->epoch, r->step, key->stage, key->replica, r->adapters};
    }
  }
  std::string uri = rec.uri;
  records_.insert_or_assign(std::move(uri), std::move(rec));
}

std::optional<ObjectRecord> JobRecords::remove(const std::string& key) {
  checkpoints_.erase(key);
  resumes_.erase(key);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  ObjectRecord rec = std::move(it->second);
  records_.erase(it);
  return rec;
}

std::optional<ObjectRecord> JobRecords::restore_point(const std::string& key, bool stateful) const {
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  const ObjectRecord& rec = it->second;
  if (rec.sibling) {
    auto sib = records_.find(sibling_key(key));
    if (sib != records_.end() && sib->second.digest == *rec.sibling) return rec;
    return std::nullopt;
  }
  if (!stateful || restorable_without_sibling(key)) return rec;
  return std::nullopt;
}

Candidates JobRecords::resume_candidates(const LaneTenure& lane, bool adapters, bool stateful,
                                         const std::optional<ResumeBoundary>& previous) const {
  Candidates out;
  for (const auto& [key, r] : resumes_) {
    if (r.stage == lane.stage && r.replica == lane.replica && r.epoch >= lane.epoch &&
        r.adapters == adapters && restore_point(key, stateful)) {
      out.listed.push_back(Candidate{r.step, r.epoch, key});
    }
  }
  if (lane.key) {
    auto it = resumes_.find(*lane.key);
    if (it != resumes_.end() && it->second.adapters == adapters &&
        restore_point(it->first, stateful) && !(previous && it->second.step < previous->step)) {
      out.own = Candidate{it->second.step, it->second.epoch, it->first};
    }
  }
  if (previous) {
    if (const ResumeLane* l = first_lane(*previous, lane.stage, lane.replica)) {
      auto it = resumes_.find(l->uri);
      if (it != resumes_.end() && it->second.adapters == adapters &&
          restore_point(it->first, stateful)) {
        out.carried = Candidate{it->second.step, it->second.epoch, it->first};
      }
    }
  }
  return out;
}

std::optional<ResumeBoundary> boundary_over(const std::vector<LaneCandidates>& lanes) {
  if (lanes.empty()) return std::nullopt;
  std::set<uint64_t> common = lanes.front().candidates.steps();
  for (size_t i = 1; i < lanes.size() && !common.empty(); ++i) {
    std::set<uint64_t> next;
    std::set<uint64_t> steps = lanes[i].candidates.steps();
    std::ranges::set_intersection(common, steps, std::inserter(next, next.end()));
    common = std::move(next);
  }
  if (common.empty()) return std::nullopt;
  uint64_t step = *common.rbegin();
  ResumeBoundary b;
  b.step = step;
  for (const auto& lane : lanes) {
    const Candidate* pick = nullptr;
    for (const auto& c : lane.candidates.listed) {
      if (c.step == step && (pick == nullptr || c.epoch >= pick->epoch)) pick = &c;
    }
    if (pick == nullptr && lane.candidates.own && lane.candidates.own->step == step) {
      pick = &*lane.candidates.own;
    }
    if (pick == nullptr && lane.candidates.carried && lane.candidates.carried->step == step) {
      pick = &*lane.candidates.carried;
    }
    if (pick == nullptr) return std::nullopt;
    b.lanes.push_back(ResumeLane{lane.stage, lane.replica, pick->key});
  }
  return b;
}

std::optional<ResumeBoundary> JobRecords::driven_resume_boundary(
    const std::vector<LaneTenure>& lanes, bool adapters, bool stateful,
    const std::optional<ResumeBoundary>& previous) const {
  std::vector<LaneCandidates> all;
  all.reserve(lanes.size());
  for (const auto& lane : lanes) {
    all.push_back(
        {lane.stage, lane.replica, resume_candidates(lane, adapters, stateful, previous)});
  }
  return boundary_over(all);
}

std::optional<ResumeBoundary> JobRecords::autonomous_resume_boundary(
    const std::vector<std::pair<uint32_t, uint32_t>>& slots, uint64_t min_epoch, uint64_t min_seq,
    bool stateful, const std::optional<ResumeBoundary>& previous) const {
  std::vector<LaneCandidates> all;
  all.reserve(slots.size());
  for (auto [stage, replica] : slots) {
    LaneCandidates lc{stage, replica, {}};
    for (const auto& [key, c] : checkpoints_) {
      if (c.stage != stage || c.replica != replica || c.step == 0 || c.epoch < min_epoch) continue;
      auto rec = records_.find(key);
      if (rec == records_.end() || rec->second.seq < min_seq) continue;
      if (!restore_point(key, stateful)) continue;
      lc.candidates.listed.push_back(Candidate{c.step, c.epoch, key});
    }
    if (previous) {
      if (const ResumeLane* l = first_lane(*previous, stage, replica)) {
        auto it = checkpoints_.find(l->uri);
        if (it != checkpoints_.end() && restore_point(it->first, stateful)) {
          lc.candidates.carried = Candidate{it->second.step, it->second.epoch, it->first};
        }
      }
    }
    all.push_back(std::move(lc));
  }
  return boundary_over(all);
}

std::vector<std::pair<std::string, ResumeRef>> JobRecords::lane_resumes_newest_first(
    uint32_t stage, uint32_t replica, uint64_t min_epoch, bool adapters, bool stateful) const {
  std::vector<std::pair<std::string, ResumeRef>> out;
  for (const auto& [key, r] : resumes_) {
    if (r.stage == stage && r.replica == replica && r.epoch >= min_epoch &&
        r.adapters == adapters && restore_point(key, stateful)) {
      out.emplace_back(key, r);
    }
  }
  std::ranges::stable_sort(out, [](const auto& a, const auto& b) {
    return std::tie(a.second.epoch, a.second.step) > std::tie(b.second.epoch, b.second.step);
  });
  return out;
}

ResumeKeep JobRecords::resume_keep(
    const std::optional<std::pair<std::vector<LaneTenure>, std::optional<ResumeBoundary>>>& lanes,
    bool adapters, bool stateful, const std::vector<ResumeBoundary>& boundaries,
    uint64_t keep_count) const {
  ResumeKeep out;
  auto newest_first = [](std::vector<Candidate>& v) {
    std::ranges::stable_sort(v, [](const Candidate& a, const Candidate& b) {
      return std::tie(a.epoch, a.step) > std::tie(b.epoch, b.step);
    });
  };
  if (lanes) {
    const auto& [tenures, previous] = *lanes;
    std::vector<LaneCandidates> all;
    for (const auto& lane : tenures) {
      Candidates c = resume_candidates(lane, adapters, stateful, previous);
      std::vector<Candidate> sorted = c.listed;
      newest_first(sorted);
      for (size_t i = 0; i < sorted.size() && i < keep_count; ++i) out.keep.insert(sorted[i].key);
      if (c.own) out.keep.insert(c.own->key);
      for (const auto& b : boundaries) {
        if (const ResumeLane* l = first_lane(b, lane.stage, lane.replica)) out.keep.insert(l->uri);
      }
      all.push_back({lane.stage, lane.replica, std::move(c)});
    }
    out.boundary = boundary_over(all);
    if (out.boundary) {
      for (const auto& l : out.boundary->lanes) out.keep.insert(l.uri);
    }
  } else {
    std::map<std::tuple<uint32_t, uint32_t, bool>, std::vector<Candidate>> groups;
    for (const auto& [key, r] : resumes_) {
      if (!restore_point(key, stateful)) continue;
      groups[{r.stage, r.replica, r.adapters}].push_back(Candidate{r.step, r.epoch, key});
    }
    for (auto& [group, v] : groups) {
      newest_first(v);
      for (size_t i = 0; i < v.size() && i < keep_count; ++i) out.keep.insert(v[i].key);
    }
    for (const auto& b : boundaries) {
      for (const auto& l : b.lanes) out.keep.insert(l.uri);
    }
  }
  std::vector<std::string> kept(out.keep.begin(), out.keep.end());
  for (const auto& k : kept) out.keep.insert(sibling_key(k));
  return out;
}

std::vector<std::string> JobRecords::prunable(const std::vector<PruneCandidate>& candidates,
                                              const std::set<std::string>& kept) const {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (kept.contains(c.key)) continue;
    out.push_back(c.key);
    auto sib = records_.find(sibling_key(c.key));
    if (sib != records_.end() && sib->second.seq < c.seq) out.push_back(sib->first);
  }
  return out;
}

}  // namespace quorvane::coordinator
