#include "coordinator/jobs/dek_provision.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "coordinator/jobs/assign_steps.h"
#include "crypto/secretbox.h"

namespace quorvane::coordinator::jobs {

namespace fs = std::filesystem;

void RetainedDeks::insert(const protocol::JobId& job, crypto::Dek dek) {
  std::lock_guard g(mu_);
  keys_[job] = std::make_unique<crypto::Dek>(std::move(dek));  // the old copy is wiped
}

std::optional<crypto::Dek> RetainedDeks::get(const protocol::JobId& job) const {
  std::lock_guard g(mu_);
  auto it = keys_.find(job);
  if (it == keys_.end()) return std::nullopt;
  return *it->second;
}

size_t RetainedDeks::size() const {
  std::lock_guard g(mu_);
  return keys_.size();
}

fs::path dek_file_name(const protocol::JobId& job) {
  return fs::path(fmt::format("{}/{}", job.to_string(), "dek.bin"));
}

namespace {

std::optional<std::vector<uint8_t>> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

// Writes through a temporary file renamed over the target.
bool write_file(const fs::path& path, std::span<const uint8_t> bytes, std::string& error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    error = fmt::format("create {}: {}", path.parent_path().string(), ec.message());
    return false;
  }
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      error = fmt::format("write {}: failed", tmp.string());
      return false;
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    error = fmt::format("rename {}: {}", path.string(), ec.message());
    return false;
  }
  return true;
}

void persist_warning(const protocol::JobId& job, std::string_view error) {
  jobs_log().warn(
      "failed to persist checkpoint DEK — checkpoints from this job won't be servable job={} "
      "error={}",
      job.to_string(), error);
}

void refusal_warning(const protocol::JobId& job) {
  jobs_log().warn(
      "refusing to overwrite this job's existing checkpoint DEK with a different key — its "
      "existing shards stay readable; new checkpoints from this session won't be servable job={}",
      job.to_string());
}

void agree_dek_file(const DekProvision& p, const protocol::JobId& job, const crypto::Dek& dek) {
  const fs::path file = *p.store_base / dek_file_name(job);
  std::error_code ec;
  const bool exists = fs::exists(file, ec) || ec;
  std::string error;
  if (!exists) {
    auto wrap = read_wrap_key(p.wrap_key_path, error);
    if (!wrap) return persist_warning(job, error);
    auto sealed = crypto::secretbox_seal_framed(*wrap, dek.bytes());
    if (!sealed) return persist_warning(job, fmt::format("seal DEK: {}", sealed.error().message()));
    if (!write_file(file, *sealed, error)) persist_warning(job, error);
    return;
  }
  // A file exists: it is never replaced, only compared.
  auto stored = read_all(file);
  if (!stored) return refusal_warning(job);
  auto wrap = read_wrap_key(p.wrap_key_path, error);
  if (!wrap) return refusal_warning(job);
  auto opened = crypto::secretbox_open_framed(*wrap, *stored);
  if (!opened || opened->size() != crypto::Dek::kLen) return refusal_warning(job);
  auto same = crypto::Dek::from_bytes(std::span<const uint8_t, 32>(opened->data(), 32));
  std::fill(opened->begin(), opened->end(), uint8_t{0});
  if (!(same == dek)) refusal_warning(job);
}

}  // namespace

std::optional<std::array<uint8_t, 32>> read_wrap_key(const fs::path& path, std::string& error) {
  auto bytes = read_all(path);
  if (!bytes) {
    error = fmt::format("read checkpoint wrap key {}: unreadable", path.string());
    return std::nullopt;
  }
  if (bytes->size() != 32) {
    error = fmt::format("checkpoint wrap key {}: {} bytes, want 32", path.string(), bytes->size());
    std::fill(bytes->begin(), bytes->end(), uint8_t{0});
    return std::nullopt;
  }
  std::array<uint8_t, 32> key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  std::fill(bytes->begin(), bytes->end(), uint8_t{0});
  return key;
}

void provision_or_retain_dek(const DekProvision& p, RetainedDeks& retained, DekCustody* custody,
                             const protocol::JobId& job, crypto::Dek dek) {
  if (!p.job_running) return;  // the job left while it was being assembled
  if (p.protocol_owned) {
    if (custody != nullptr) custody->provision(job, std::move(dek));
    return;
  }
  if (p.store_base && !p.owner_mode_protocol) agree_dek_file(p, job, dek);
  retained.insert(job, std::move(dek));
}

}  // namespace quorvane::coordinator::jobs
