#include "coordinator/records/save_versions.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "coordinator/persist/durable_file.h"
#include "coordinator/persist/envelope.h"
#include "coordinator/records/object_record_book.h"
#include "wire/wire.h"

namespace quorvane::coordinator {

namespace fs = std::filesystem;

std::string VersionError::message() const {
  const std::string j = job.to_string();
  switch (kind) {
    case Kind::kRecord:
      return record ? record->message() : std::string();
    case Kind::kFloorUnparsable:
      return fmt::format("the save-version floor of job {} does not parse \u2014 fix or remove it",
                         j);
    case Kind::kReadFloor:
      return fmt::format("read the save-version floor of job {}: {}", j,
                         io ? io->message : std::string());
    case Kind::kPersistFloor:
      return fmt::format("persist the save-version floor of job {}: {}", j,
                         io ? io->message : std::string());
  }
  return {};
}

std::string_view pin_refused_message(PinRefused r) {
  return r == PinRefused::kPruning
             ? std::string_view("the save version is being pruned")
             : std::string_view(
                   "a prune of the save ran since it was resolved \u2014 resolve again");
}

std::string_view TombstoneError::label() const {
  switch (kind) {
    case Kind::kNoBase:
      return "no_base";
    case Kind::kUnreadable:
      return "unreadable";
    case Kind::kWriteFailed:
      return "write_failed";
  }
  return "write_failed";
}

uint64_t PinSet::generation_of(const SavedName& name) const {
  auto it = generations.find(name);
  return it != generations.end() ? it->second : base_generation;
}

void PinSet::bump(const SavedName& name) {
  clock += 1;
  generations[name] = clock;
}

void PinSet::hold(const VersionKey& key) {
  auto [it, inserted] = holds.try_emplace(key, 1);
  if (!inserted && it->second != std::numeric_limits<uint32_t>::max()) it->second += 1;
}

void Pins::notify() {
  {
    std::lock_guard lock(wake_mu_);
    permit_ = true;
  }
  wake_cv_.notify_one();
}

bool Pins::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(wake_mu_);
  if (!wake_cv_.wait_for(lock, timeout, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

PinGuard& PinGuard::operator=(PinGuard&& o) noexcept {
  if (this != &o) {
    release();
    key_ = std::move(o.key_);
    pins_ = std::move(o.pins_);
  }
  return *this;
}

void PinGuard::release() {
  std::shared_ptr<Pins> pins = std::move(pins_);
  pins_.reset();
  if (!pins) return;
  bool queued = false;
  {
    std::lock_guard lock(pins->state_mu);
    auto it = pins->state.holds.find(key_);
    if (it == pins->state.holds.end()) return;
    if (it->second <= 1) {
      pins->state.holds.erase(it);
      pins->state.requests.insert(PruneName{key_.name});
      queued = true;
    } else {
      it->second -= 1;
    }
  }
  if (queued) pins->notify();
}

BoundReceipt& BoundReceipt::operator=(BoundReceipt&& o) noexcept {
  if (this != &o) {
    release();
    key_ = std::exchange(o.key_, std::nullopt);
    receipts_ = std::move(o.receipts_);
  }
  return *this;
}

void BoundReceipt::release() {
  std::optional<VersionKey> key = std::exchange(key_, std::nullopt);
  if (!key || !receipts_) return;
  std::lock_guard lock(receipts_->mu);
  auto it = receipts_->versions.find(*key);
  if (it == receipts_->versions.end()) return;
  const uint64_t before = it->second.count;
  if (before != 0) it->second.count -= 1;
  if (before <= 1) receipts_->versions.erase(it);
}

PrunedRead read_pruned_versions(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error().kind == IoErrorKind::kNotFound) return std::nullopt;
    return PrunedUnreadable{};
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto env = read_envelope(text);
  if (!env || env->schema_version != kSchemaVersion) return PrunedUnreadable{};
  auto pv = wire::from_json<PrunedVersions>(env->config);
  if (!pv) return PrunedUnreadable{};
  return std::move(*pv);
}

std::string write_pruned_versions(const PrunedVersions& pv) { return write_envelope(pv); }

std::expected<std::optional<uint64_t>, VersionError> read_floor(const fs::path& path,
                                                                const protocol::JobId& job) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error().kind == IoErrorKind::kNotFound) return std::nullopt;
    return std::unexpected(
        VersionError{VersionError::Kind::kReadFloor, job, std::nullopt, bytes.error()});
  }
  const auto unparsable = [&] {
    return std::unexpected(
        VersionError{VersionError::Kind::kFloorUnparsable, job, std::nullopt, std::nullopt});
  };
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Only ASCII is accepted below, so any invalid UTF-8 fails there too.
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return unparsable();
  for (char c : text) {
    if (c < '0' || c > '9') return unparsable();
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return unparsable();
  return v;
}

// ---- The book's save versions.

namespace {

constexpr std::string_view kVersionFloorName = "version-floor";
constexpr std::string_view kPrunedVersionsName = "pruned-versions";
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kBlock = 64;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<uint64_t> ObjectRecordBook::highest_recorded_version(const JobRecords& recs) {
  std::optional<uint64_t> best;
  for (const auto& [uri, rec] : recs.records()) {
    if (auto named = SavedName::of_uri(uri)) {
      if (!best || named->second > *best) best = named->second;
    }
  }
  return best;
}

std::expected<std::optional<uint64_t>, VersionError> ObjectRecordBook::version_floor(
    const protocol::JobId& job) {
  auto dir = job_dir(job);
  if (!dir) return std::nullopt;
  return read_floor(*dir / kVersionFloorName, job);
}

std::expected<void, VersionError> ObjectRecordBook::reserve_versions(const protocol::JobId& job,
                                                                     uint64_t low_water) {
  bool have = false;
  {
    std::lock_guard lock(versions_mu_);
    have = versions_.contains(job);
  }
  if (!have) {
    auto floor = version_floor(job);
    if (!floor) return std::unexpected(std::move(floor.error()));
    const uint64_t f = floor->value_or(0);
    auto recs = records(job);
    if (!recs) {
      return std::unexpected(
          VersionError{VersionError::Kind::kRecord, job, std::move(recs.error()), std::nullopt});
    }
    uint64_t start = sat_add(f, 1);
    if (auto h = highest_recorded_version(**recs)) start = std::max(start, sat_add(*h, 1));
    std::lock_guard lock(versions_mu_);
    versions_.try_emplace(job, VersionAlloc{start, f});
  }
  uint64_t want = 0;
  {
    std::lock_guard lock(versions_mu_);
    auto it = versions_.find(job);
    if (it == versions_.end()) return {};
    const VersionAlloc& a = it->second;
    const uint64_t available = a.next > a.reserved_to ? 0 : sat_add(a.reserved_to - a.next, 1);
    if (available > low_water) return {};
    want = sat_add(std::max(a.reserved_to, a.next == 0 ? 0 : a.next - 1), kBlock);
  }
  if (auto dir = job_dir(job)) {
    auto persist_error = [&](IoError e) {
      return std::unexpected(
          VersionError{VersionError::Kind::kPersistFloor, job, std::nullopt, std::move(e)});
    };
    auto guard = fence_.enter(Seam::kRecordBook);
    if (!guard) return persist_error(guard.error().to_io_error());
    std::lock_guard stripe_lock(stripe(job));
    const fs::path path = *dir / kVersionFloorName;
    auto on_disk = read_floor(path, job);
    if (!on_disk) return std::unexpected(std::move(on_disk.error()));
    if (*on_disk && **on_disk >= want) {
      want = **on_disk;
    } else {
      if (auto made = create_dir_durably(*dir); !made) return persist_error(made.error());
      const std::string text = std::to_string(want);
      if (auto ok = write_durably(*dir, path, bytes_of(text)); !ok) {
        return persist_error(ok.error());
      }
    }
  }
  std::lock_guard lock(versions_mu_);
  if (auto it = versions_.find(job); it != versions_.end()) {
    it->second.reserved_to = std::max(it->second.reserved_to, want);
  }
  return {};
}

std::optional<uint64_t> ObjectRecordBook::allocate_version(const protocol::JobId& job) {
  std::lock_guard lock(versions_mu_);
  auto it = versions_.find(job);
  if (it == versions_.end()) return std::nullopt;
  VersionAlloc& a = it->second;
  if (a.next == kMax || a.next > a.reserved_to) return std::nullopt;
  return a.next++;
}

std::optional<uint64_t> ObjectRecordBook::next_version(const protocol::JobId& job) {
  std::lock_guard lock(versions_mu_);
  auto it = versions_.find(job);
  if (it == versions_.end()) return std::nullopt;
  return it->second.next;
}

void ObjectRecordBook::forget_versions(const protocol::JobId& job) {
  std::lock_guard lock(versions_mu_);
  versions_.erase(job);
}

BoundReceipt ObjectRecordBook::bind_receipt(std::string_view uri) {
  std::optional<VersionKey> key;
  if (auto named = SavedName::of_uri(uri)) {
    key = VersionKey{std::move(named->first), named->second};
    std::lock_guard lock(receipts_->mu);
    BoundVersion& b = receipts_->versions[*key];
    if (b.count != kMax) b.count += 1;
  }
  return BoundReceipt(std::move(key), receipts_);
}

std::expected<ObjectRecordBook::Shared, RecordError> ObjectRecordBook::settle_version(
    const VersionKey& key) {
  if (auto loaded = records(key.name.job); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  std::lock_guard stripe_lock(stripe(key.name.job));
  {
    std::lock_guard lock(receipts_->mu);
    if (auto it = receipts_->versions.find(key); it != receipts_->versions.end()) {
      it->second.settled = true;
    }
  }
  return records_locked(key.name.job);
}

std::set<uint64_t> ObjectRecordBook::bound_versions_of(const SavedName& name) {
  std::set<uint64_t> out;
  std::lock_guard lock(receipts_->mu);
  for (const auto& [key, b] : receipts_->versions) {
    if (key.name == name && !b.settled) out.insert(key.version);
  }
  return out;
}

std::expected<PinGuard, PinRefused> ObjectRecordBook::pin_exact(const VersionKey& key) {
  std::lock_guard lock(pins_->state_mu);
  if (pins_->state.marked.contains(key)) return std::unexpected(PinRefused::kPruning);
  pins_->state.hold(key);
  return PinGuard(key, pins_);
}

std::expected<PinGuard, PinRefused> ObjectRecordBook::pin_resolved(const VersionKey& key,
                                                                   uint64_t generation) {
  std::lock_guard lock(pins_->state_mu);
  if (pins_->state.marked.contains(key)) return std::unexpected(PinRefused::kPruning);
  if (pins_->state.generation_of(key.name) != generation) {
    return std::unexpected(PinRefused::kStale);
  }
  pins_->state.hold(key);
  return PinGuard(key, pins_);
}

uint64_t ObjectRecordBook::prune_generation(const SavedName& name) {
  std::lock_guard lock(pins_->state_mu);
  return pins_->state.generation_of(name);
}

bool ObjectRecordBook::mark_for_prune(const VersionKey& key) {
  std::lock_guard lock(pins_->state_mu);
  PinSet& s = pins_->state;
  if (s.holds.contains(key)) return false;
  if (!s.marked.insert(key).second) return false;
  s.bump(key.name);
  return true;
}

void ObjectRecordBook::unmark_pruned(const VersionKey& key) {
  std::lock_guard lock(pins_->state_mu);
  if (pins_->state.marked.erase(key) != 0) pins_->state.bump(key.name);
}

void ObjectRecordBook::forget_generations(const protocol::JobId& job) {
  std::lock_guard lock(pins_->state_mu);
  PinSet& s = pins_->state;
  std::set<SavedName> keep;
  for (const auto& [key, n] : s.holds) keep.insert(key.name);
  for (const auto& key : s.marked) keep.insert(key.name);
  for (auto it = s.generations.begin(); it != s.generations.end();) {
    if (it->first.job == job && !keep.contains(it->first)) {
      s.base_generation = std::max(s.base_generation, it->second);
      it = s.generations.erase(it);
    } else {
      ++it;
    }
  }
}

void ObjectRecordBook::queue_prune(PruneRequest req) {
  requeue_prune(std::move(req));
  pins_->notify();
}

void ObjectRecordBook::requeue_prune(PruneRequest req) {
  std::lock_guard lock(pins_->state_mu);
  pins_->state.requests.insert(std::move(req));
}

std::vector<PruneRequest> ObjectRecordBook::take_prune_requests() {
  std::lock_guard lock(pins_->state_mu);
  std::vector<PruneRequest> out(pins_->state.requests.begin(), pins_->state.requests.end());
  pins_->state.requests.clear();
  return out;
}

bool ObjectRecordBook::prune_requested(std::chrono::milliseconds timeout) {
  return pins_->wait(timeout);
}

std::expected<void, TombstoneError> ObjectRecordBook::record_pruned(const SavedName& name,
                                                                    uint64_t version,
                                                                    protocol::ObjectDigest digest) {
  if (name.kind == SaveKind::kAdapters) return {};
  auto dir = job_dir(name.job);
  if (!dir) return std::unexpected(TombstoneError{});
  auto write_failed = [](IoError e) {
    return std::unexpected(TombstoneError{TombstoneError::Kind::kWriteFailed, std::move(e)});
  };
  auto guard = fence_.enter(Seam::kRecordBook);
  if (!guard) return write_failed(guard.error().to_io_error());
  std::lock_guard stripe_lock(stripe(name.job));
  const fs::path path = *dir / kPrunedVersionsName;
  PrunedVersions pv;
  if (auto read = read_pruned_versions(path)) {
    if (std::holds_alternative<PrunedUnreadable>(*read)) {
      return std::unexpected(TombstoneError{TombstoneError::Kind::kUnreadable, std::nullopt});
    }
    pv = std::move(std::get<PrunedVersions>(*read));
  }
  auto& versions = pv.names[name.name];
  if (auto it = versions.find(version); it != versions.end() && it->second == digest) return {};
  versions[version] = digest;
  while (versions.size() > PrunedVersions::kMaxPerName) versions.erase(versions.begin());
  if (auto made = create_dir_durably(*dir); !made) return write_failed(made.error());
  const std::string text = write_pruned_versions(pv);
  if (auto ok = write_durably(*dir, path, bytes_of(text)); !ok) return write_failed(ok.error());
  return {};
}

std::optional<uint64_t> ObjectRecordBook::pruned_version(const SavedName& name,
                                                         protocol::ObjectDigest digest) {
  if (name.kind == SaveKind::kAdapters) return std::nullopt;
  auto dir = job_dir(name.job);
  if (!dir) return std::nullopt;
  auto read = read_pruned_versions(*dir / kPrunedVersionsName);
  if (!read || std::holds_alternative<PrunedUnreadable>(*read)) return std::nullopt;
  const auto& names = std::get<PrunedVersions>(*read).names;
  auto it = names.find(name.name);
  if (it == names.end()) return std::nullopt;
  for (const auto& [v, d] : it->second) {
    if (d == digest) return v;
  }
  return std::nullopt;
}

std::expected<void, TombstoneError> ObjectRecordBook::tombstone_before_delete(
    const VersionKey& key, protocol::ObjectDigest digest) {
  auto recorded = record_pruned(key.name, key.version, digest);
  if (recorded || recorded.error().kind == TombstoneError::Kind::kNoBase) return {};
  unmark_pruned(key);
  requeue_prune(PruneName{key.name});
  return recorded;
}

}  // namespace quorvane::coordinator
