#include "coordinator/process/artifact_builds.h"

#include <map>
#include <mutex>

namespace quorvane::coordinator {

namespace {

struct Entry {
  std::vector<std::filesystem::path> staging;
  std::filesystem::path lock;
};

struct Registry {
  std::mutex mu;
  uint64_t next_id = 1;
  std::map<uint64_t, Entry> builds;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

InFlightArtifactBuild InFlightArtifactBuild::begin(std::vector<std::filesystem::path> staging,
                                                   std::filesystem::path build_lock) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  uint64_t id = r.next_id++;
  r.builds.emplace(id, Entry{std::move(staging), std::move(build_lock)});
  return InFlightArtifactBuild(id);
}

InFlightArtifactBuild::InFlightArtifactBuild(InFlightArtifactBuild&& other) noexcept
    : id_(other.id_) {
  other.id_ = 0;
}

InFlightArtifactBuild::~InFlightArtifactBuild() { finish(); }

void InFlightArtifactBuild::finish() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.builds.erase(id_);
  id_ = 0;
}

size_t abort_in_flight_artifact_builds() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  size_t n = r.builds.size();
  for (auto& [id, e] : r.builds) {
    std::error_code ignored;
    for (const auto& p : e.staging) std::filesystem::remove(p, ignored);
    std::filesystem::remove(e.lock, ignored);
  }
  r.builds.clear();
  return n;
}

}  // namespace quorvane::coordinator
