#include "coordinator/construct/resume_checks.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "store/object_key.h"

namespace quorvane::coordinator {

std::string plain_step_key(const JobResume& r, uint32_t stage, uint32_t replica, uint64_t step) {
  return fmt::format("{}/stage={}/replica={}/epoch={}/step={}.bin", r.job_id.to_string(), stage,
                     replica, r.epoch, step);
}

bool needs_reducer_receipt(const JobResume& r) {
  return !r.spec_model.lora.has_value() &&
         std::holds_alternative<protocol::ReducerDiLoCo>(r.spec_optimizer.reducer);
}

namespace {

bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

uint64_t missing_resume_lanes(const std::filesystem::path& store_root, const JobRecords& records,
                              const JobResume& r, const LaneLookups& lookups) {
  if (!r.client_save && r.last_checkpoint_step == 0) return 0;
  if (r.num_stages == 0) return 0;
  const uint32_t replicas = std::max<uint32_t>(1, r.num_replicas);
  const bool reducer = needs_reducer_receipt(r);
  const bool by_client_save = r.client_save && r.client_save->step == r.last_checkpoint_step;
  const auto& boundary = r.resume_boundary.value;
  const bool by_boundary = !by_client_save && boundary && boundary->step == r.last_checkpoint_step;
  if (!by_client_save && !by_boundary && r.spec_model.lora) {
    return uint64_t{r.num_stages} * replicas;
  }
  uint64_t missing = 0;
  for (uint32_t s = 0; s < r.num_stages; ++s) {
    for (uint32_t rep = 0; rep < replicas; ++rep) {
      bool present = false;
      if (by_client_save) {
        present = !lookups.client_save || lookups.client_save(s, rep, reducer);
      } else if (by_boundary) {
        present = !lookups.boundary || lookups.boundary(s, rep, reducer).has_value();
      } else {
        const std::string key = plain_step_key(r, s, rep, r.last_checkpoint_step);
        present = store::screen_uri(key).has_value() && regular_file(store_root / key) &&
                  records.records().contains(key);
      }
      if (!present) ++missing;
    }
  }
  return missing;
}

std::optional<JobResume> downgraded_to_client_save(const std::filesystem::path& store_root,
                                                   const JobRecords& records, const JobResume& r,
                                                   const LaneLookups& lookups) {
  const auto& boundary = r.resume_boundary.value;
  if (!boundary || boundary->step != r.last_checkpoint_step || !r.client_save ||
      r.client_save->step >= r.last_checkpoint_step ||
      missing_resume_lanes(store_root, records, r, lookups) == 0) {
    return std::nullopt;
  }
  JobResume candidate = r;
  candidate.resume_boundary.value.reset();
  candidate.last_checkpoint_step = r.client_save->step;
  if (missing_resume_lanes(store_root, records, candidate, lookups) != 0) return std::nullopt;
  return candidate;
}

}  // namespace quorvane::coordinator
