#include "coordinator/records/retention.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "coordinator/persist/durable_file.h"
#include "coordinator/persist/persist_log.h"
#include "coordinator/records/object_record_book.h"
#include "store/object_key.h"

namespace quorvane::coordinator {

namespace fs = std::filesystem;

std::optional<uint64_t> milestone_stride(const std::set<uint64_t>& steps, uint64_t stride) {
  const uint64_t w = std::max<uint64_t>(stride, 1);
  for (unsigned i = 0; i < 64; ++i) {
    if (w > (std::numeric_limits<uint64_t>::max() >> i)) return std::nullopt;
    const uint64_t s = w << i;
    size_t multiples = 0;
    for (uint64_t step : steps) {
      if (step % s == 0) ++multiples;
    }
    if (multiples <= kMaxMilestones) return s;
  }
  return std::nullopt;
}

std::vector<std::string> retention_prune_list(const JobRecords& recs, uint32_t stage,
                                              uint32_t replica, const Retention& policy) {
  std::optional<std::string> protected_key;
  if (policy.lanes) {
    auto boundary =
        recs.autonomous_resume_boundary(policy.lanes->slots, policy.lanes->min_epoch,
                                        policy.lanes->min_seq, policy.stateful, std::nullopt);
    if (boundary) {
      for (const auto& lane : boundary->lanes) {
        if (lane.stage == stage && lane.replica == replica) protected_key = lane.uri;
      }
    }
  }

  std::vector<PruneCandidate> candidates;
  for (const auto& [key, cp] : recs.checkpoints()) {
    if (cp.stage != stage || cp.replica != replica) continue;
    auto rec = recs.records().find(key);
    if (rec == recs.records().end()) continue;
    candidates.push_back(PruneCandidate{key, rec->second.seq, cp});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PruneCandidate& a, const PruneCandidate& b) { return a.seq > b.seq; });

  const std::set<std::string> named = policy.named.get();
  std::set<std::string> keep;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& key = candidates[i].key;
    if (i < kKeepNewest || named.contains(key) || key == protected_key) keep.insert(key);
  }

  std::set<uint64_t> thinning;
  for (const auto& c : candidates) {
    if (keep.contains(c.key)) continue;
    if (c.checkpoint.step != 0 && c.checkpoint.step >= policy.thin_floor) {
      thinning.insert(c.checkpoint.step);
    }
  }
  if (auto stride = milestone_stride(thinning, policy.stride)) {
    for (uint64_t step : thinning) {
      if (step % *stride != 0) continue;
      const PruneCandidate* best = nullptr;
      std::pair<bool, uint64_t> best_rank{false, 0};
      for (const auto& c : candidates) {
        if (c.checkpoint.step != step) continue;
        std::pair<bool, uint64_t> rank{recs.restore_point(c.key, policy.stateful).has_value(),
                                       c.checkpoint.epoch};
        if (best == nullptr || rank >= best_rank) {
          best = &c;
          best_rank = rank;
        }
      }
      if (best != nullptr) keep.insert(best->key);
    }
  }
  return recs.prunable(candidates, keep);
}

std::expected<ObjectRecordBook::Shared, ReceiptCommitError> ObjectRecordBook::commit_receipt_paired(
    const protocol::JobId& job, std::string uri, protocol::ObjectDigest digest, uint64_t len,
    RecordWriter writer, std::optional<protocol::ObjectDigest> sibling, const Retention& policy) {
  auto record_error = [](RecordError e) {
    return std::unexpected(ReceiptCommitError{ReceiptCommitError::Kind::kRecord, std::move(e), 0});
  };
  if (!root_) return record_error(RecordError::no_base());
  auto guard = fence_.enter(Seam::kRecordBook);
  if (!guard) return record_error(RecordError::io(uri, guard.error().to_io_error()));
  std::lock_guard stripe_lock(stripe(job));
  if (auto named = SavedName::of_uri(uri)) {
    const VersionKey key{std::move(named->first), named->second};
    std::lock_guard lock(receipts_->mu);
    auto it = receipts_->versions.find(key);
    if (it != receipts_->versions.end() && it->second.settled) {
      return std::unexpected(
          ReceiptCommitError{ReceiptCommitError::Kind::kSettled, std::nullopt, key.version});
    }
  }
  auto current = records_locked(job);
  if (!current) return record_error(std::move(current.error()));

  const auto parsed = store::parse_node_object_key(uri);
  std::optional<protocol::ObjectDigest> paired;
  if (sibling && !(parsed && parsed->reducer)) {
    auto sib = (*current)->records().find(sibling_key(uri));
    if (sib != (*current)->records().end() && sib->second.digest == *sibling) paired = *sibling;
  }
  ObjectRecord rec{uri, digest, len, std::move(writer), (*current)->next_seq(), paired};
  const fs::path dir = *job_dir(job);
  if (auto made = create_dir_durably(dir); !made)
    return record_error(RecordError::io(uri, made.error()));
  const std::string text = write_record_file(rec);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto ok = write_durably(dir, record_path(dir, uri), bytes); !ok) {
    return record_error(RecordError::io(uri, ok.error()));
  }
  auto next = std::make_shared<JobRecords>(**current);
  next->insert(std::move(rec));
  std::vector<std::string> pruned;
  {
    std::lock_guard lock(cache_mu_);
    if (parsed) pruned = retention_prune_list(*next, parsed->stage, parsed->replica, policy);
    for (const auto& key : pruned) next->remove(key);
    cache_put(job, next);
  }
  for (const auto& key : pruned) {
    std::error_code ec;
    if (!fs::remove(record_path(dir, key), ec) && ec &&
        ec != std::errc::no_such_file_or_directory) {
      persist_log().warn("could not remove a pruned object record job={} error={}", job.to_string(),
                         IoError::from_errno(ec.value()).message);
    }
  }
  return next;
}

}  // namespace quorvane::coordinator
