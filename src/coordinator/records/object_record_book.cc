#include "coordinator/records/object_record_book.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "coordinator/persist/durable_file.h"
#include "coordinator/persist/file_sync.h"
#include "coordinator/persist/persist_log.h"

namespace quorvane::coordinator {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootName = "object-records";
constexpr std::string_view kSharedName = "shared";
constexpr std::string_view kSeqFloorName = "seq-floor";

IoError io_of(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view text_of(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::optional<uint64_t> parse_floor(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::expected<FenceGuard, RecordError> enter_fence(const WriteFence& fence,
                                                   const std::string& subject) {
  auto guard = fence.enter(Seam::kRecordBook);
  if (!guard) return std::unexpected(RecordError::io(subject, guard.error().to_io_error()));
  return std::move(*guard);
}

}  // namespace

ObjectRecordBook::ObjectRecordBook(std::optional<fs::path> base) {
  if (base) root_ = *base / kRootName;
}

std::optional<fs::path> ObjectRecordBook::job_dir(const protocol::JobId& job) const {
  if (!root_) return std::nullopt;
  return *root_ / job.to_string();
}

std::mutex& ObjectRecordBook::stripe(const protocol::JobId& job) {
  // The 16 bytes as a big-endian 128-bit number, modulo 64: the low six bits
  // of the last byte.
  return stripes_[job.bytes()[15] % kStripes];
}

std::expected<JobRecords, RecordError> ObjectRecordBook::load(const protocol::JobId& job) const {
  JobRecords out;
  if (!root_) return out;
  const fs::path dir = *root_ / job.to_string();
  const std::string job_text = job.to_string();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(RecordError::load(job_text, io_of(ec)));
  }
  uint64_t skipped = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = dir / it->path().filename();
    if (it->path().filename() == kSeqFloorName) {
      auto bytes = read_whole_file(path);
      if (!bytes) {
        if (bytes.error().kind == IoErrorKind::kNotFound) continue;
        return std::unexpected(RecordError::load(job_text, bytes.error()));
      }
      auto floor = parse_floor(text_of(*bytes));
      if (!floor) {
        return std::unexpected(RecordError::load(
            job_text, IoError{IoErrorKind::kInvalidData,
                              fmt::format("the sequence floor {} does not parse — fix or remove it",
                                          path.string()),
                              {}}));
      }
      out.raise_next_seq(*floor);
    } else if (path.extension() == ".json") {
      auto bytes = read_whole_file(path);
      if (!bytes) {
        if (bytes.error().kind == IoErrorKind::kNotFound) continue;
        return std::unexpected(RecordError::load(job_text, bytes.error()));
      }
      auto rec = read_record_file(text_of(*bytes));
      if (!rec || record_path(dir, rec->uri) != path) {
        ++skipped;
        continue;
      }
      out.insert(std::move(*rec));
    }
  }
  if (ec) return std::unexpected(RecordError::load(job_text, io_of(ec)));
  if (skipped > 0) {
    persist_log().warn(
        "object record files that do not parse or do not match their key were ignored job={} "
        "skipped={}",
        job_text, skipped);
    out.set_unreadable_files(skipped);
  }
  return out;
}

ObjectRecordBook::Shared ObjectRecordBook::cache_get(const protocol::JobId& job) {
  auto it = cache_.records.find(job);
  if (it == cache_.records.end()) return nullptr;
  Shared out = it->second;
  cache_touch(job);
  return out;
}

void ObjectRecordBook::cache_touch(const protocol::JobId& job) {
  std::erase(cache_.order, job);
  cache_.order.push_back(job);
  while (cache_.order.size() > kCachedJobs) {
    protocol::JobId old = cache_.order.front();
    cache_.order.pop_front();
    cache_.records.erase(old);
    if (auto c = cache_.clocks.find(old); c != cache_.clocks.end()) {
      cache_.evicted_clock = std::max(cache_.evicted_clock, c->second);
      cache_.clocks.erase(c);
    }
  }
}

void ObjectRecordBook::cache_put(const protocol::JobId& job, Shared recs) {
  ++cache_.clock;
  cache_.clocks[job] = cache_.clock;
  cache_.records[job] = std::move(recs);
  cache_touch(job);
}

ObjectRecordBook::Shared ObjectRecordBook::cache_put_loaded(const protocol::JobId& job,
                                                            Shared recs) {
  auto [it, inserted] = cache_.records.try_emplace(job, std::move(recs));
  Shared out = it->second;
  cache_touch(job);
  return out;
}

std::expected<ObjectRecordBook::Shared, RecordError> ObjectRecordBook::records_locked(
    const protocol::JobId& job) {
  {
    std::lock_guard lock(cache_mu_);
    if (Shared hit = cache_get(job)) return hit;
  }
  auto loaded = load(job);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::lock_guard lock(cache_mu_);
  return cache_put_loaded(job, std::make_shared<const JobRecords>(std::move(*loaded)));
}

std::expected<ObjectRecordBook::Shared, RecordError> ObjectRecordBook::records(
    const protocol::JobId& job) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(cache_mu_);
      if (Shared hit = cache_get(job)) return hit;
      seen = cache_.clock;
    }
    auto loaded = load(job);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    std::lock_guard lock(cache_mu_);
    if (Shared hit = cache_get(job)) return hit;
    auto c = cache_.clocks.find(job);
    uint64_t changed = c != cache_.clocks.end() ? c->second : cache_.evicted_clock;
    if (seen < changed) continue;  // a write may have landed during the load
    return cache_put_loaded(job, std::make_shared<const JobRecords>(std::move(*loaded)));
  }
  std::lock_guard stripe_lock(stripe(job));
  return records_locked(job);
}

ObjectRecordBook::Shared ObjectRecordBook::cached(const protocol::JobId& job) {
  std::lock_guard lock(cache_mu_);
  return cache_get(job);
}

std::optional<std::pair<ObjectRecordBook::Shared, uint64_t>> ObjectRecordBook::cached_at(
    const protocol::JobId& job) {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.records.find(job);
  if (it == cache_.records.end()) return std::nullopt;
  auto c = cache_.clocks.find(job);
  return std::pair{it->second, c != cache_.clocks.end() ? c->second : cache_.evicted_clock};
}

uint64_t ObjectRecordBook::change_clock(const protocol::JobId& job) {
  std::lock_guard lock(cache_mu_);
  auto c = cache_.clocks.find(job);
  return c != cache_.clocks.end() ? c->second : cache_.evicted_clock;
}

std::expected<ObjectRecordBook::Shared, RecordError> ObjectRecordBook::commit(
    const protocol::JobId& job, std::string uri, protocol::ObjectDigest digest, uint64_t len,
    RecordWriter writer) {
  if (!root_) return std::unexpected(RecordError::no_base());
  auto guard = enter_fence(fence_, uri);
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::lock_guard stripe_lock(stripe(job));
  auto current = records_locked(job);
  if (!current) return std::unexpected(std::move(current.error()));
  ObjectRecord rec{std::move(uri),         digest,      len, std::move(writer),
                   (*current)->next_seq(), std::nullopt};
  const fs::path dir = *job_dir(job);
  if (auto made = create_dir_durably(dir); !made) {
    return std::unexpected(RecordError::io(rec.uri, made.error()));
  }
  const std::string text = write_record_file(rec);
  if (auto ok = write_durably(dir, record_path(dir, rec.uri), bytes_of(text)); !ok) {
    return std::unexpected(RecordError::io(rec.uri, ok.error()));
  }
  auto next = std::make_shared<JobRecords>(**current);
  next->insert(std::move(rec));
  std::lock_guard lock(cache_mu_);
  cache_put(job, next);
  return next;
}

std::expected<void, RecordError> ObjectRecordBook::commit_shared(std::string uri,
                                                                 protocol::ObjectDigest digest,
                                                                 uint64_t len,
                                                                 RecordWriter writer) {
  if (!root_) return std::unexpected(RecordError::no_base());
  auto guard = enter_fence(fence_, uri);
  if (!guard) return std::unexpected(std::move(guard.error()));
  ObjectRecord rec{std::move(uri), digest, len, std::move(writer), 0, std::nullopt};
  const fs::path dir = *root_ / kSharedName;
  if (auto made = create_dir_durably(dir); !made) {
    return std::unexpected(RecordError::io(rec.uri, made.error()));
  }
  const std::string text = write_record_file(rec);
  if (auto ok = write_durably(dir, record_path(dir, rec.uri), bytes_of(text)); !ok) {
    return std::unexpected(RecordError::io(rec.uri, ok.error()));
  }
  return {};
}

std::expected<std::optional<ObjectRecord>, RecordError> ObjectRecordBook::shared(
    std::string_view uri) {
  if (!root_) return std::nullopt;
  auto bytes = read_whole_file(record_path(*root_ / kSharedName, uri));
  if (!bytes) {
    if (bytes.error().kind == IoErrorKind::kNotFound) return std::nullopt;
    return std::unexpected(RecordError::load(std::string(kSharedName), bytes.error()));
  }
  auto rec = read_record_file(text_of(*bytes));
  if (!rec || rec->uri != uri) return std::nullopt;
  return std::move(*rec);
}

std::expected<void, RecordError> ObjectRecordBook::forget(const protocol::JobId& job,
                                                          const std::vector<std::string>& keys) {
  if (!root_) return {};
  auto guard = enter_fence(fence_, job.to_string());
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::lock_guard stripe_lock(stripe(job));
  auto current = records_locked(job);
  if (!current) return std::unexpected(std::move(current.error()));
  auto next = std::make_shared<JobRecords>(**current);
  bool newest_removed = false;
  std::vector<std::string> removed;
  for (const auto& key : keys) {
    auto rec = next->remove(key);
    if (!rec) continue;
    uint64_t after = rec->seq == std::numeric_limits<uint64_t>::max() ? rec->seq : rec->seq + 1;
    if (after == next->next_seq()) newest_removed = true;
    removed.push_back(key);
  }
  const fs::path dir = *job_dir(job);
  if (!next->records().empty() && newest_removed) {
    const std::string floor = std::to_string(next->next_seq());
    if (auto ok = write_durably(dir, dir / kSeqFloorName, bytes_of(floor)); !ok) {
      return std::unexpected(RecordError::io(std::string(kSeqFloorName), ok.error()));
    }
  }
  std::error_code ec;
  for (const auto& key : removed) fs::remove(record_path(dir, key), ec);
  if (next->records().empty()) {
    fs::remove(dir / kSeqFloorName, ec);
    fs::remove(dir, ec);  // stays when other files remain
  }
  std::lock_guard lock(cache_mu_);
  cache_put(job, std::move(next));
  return {};
}

std::expected<std::vector<protocol::JobId>, RecordError> ObjectRecordBook::recorded_jobs() {
  std::vector<protocol::JobId> out;
  if (!root_) return out;
  std::error_code ec;
  fs::directory_iterator it(*root_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(RecordError::load(std::string(kRootName), io_of(ec)));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto id = parse_canonical_job_id(it->path().filename().string())) out.push_back(*id);
  }
  if (ec) return std::unexpected(RecordError::load(std::string(kRootName), io_of(ec)));
  return out;
}

std::expected<void, IoError> ObjectRecordBook::sync_job_dir(const protocol::JobId& job) {
  if (!root_) return {};
  const fs::path dir = *job_dir(job);
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || ec) return {};
  int fd = -1;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  int err = sync_fd(fd, SyncKind::kDirectory);
  ::close(fd);
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

}  // namespace quorvane::coordinator
