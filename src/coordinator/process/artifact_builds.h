// The serve-artifact builds in progress in this process, so that a signal
// that ends the process can first remove their staging files and build lock
// (a half-written artifact must never look like a finished one).
//
//   auto build = InFlightArtifactBuild::begin({staging_a, staging_b}, lock_path);
//   ... write the staging files ...
//   build.finish();                          // renamed into place: nothing to remove
//   size_t n = abort_in_flight_artifact_builds();   // from the signal watcher
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace quorvane::coordinator {

// One build's entry in the process's registry; leaving it (finish or
// destruction) removes the entry without touching the files.
class InFlightArtifactBuild {
 public:
  static InFlightArtifactBuild begin(std::vector<std::filesystem::path> staging,
                                     std::filesystem::path build_lock);
  InFlightArtifactBuild(InFlightArtifactBuild&& other) noexcept;
  InFlightArtifactBuild& operator=(InFlightArtifactBuild&&) = delete;
  ~InFlightArtifactBuild();
  void finish();

 private:
  explicit InFlightArtifactBuild(uint64_t id) : id_(id) {}
  uint64_t id_;
};

// Under the registry's mutex: removes the staging files and the build lock of
// every build in progress, empties the registry and returns how many builds
// it aborted. Missing files are not an error.
size_t abort_in_flight_artifact_builds();

}  // namespace quorvane::coordinator
