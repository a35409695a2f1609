// Where a job's data-encryption key lives once the job is assembled: with
// threshold custody for protocol-owned jobs (no copy kept), otherwise in the
// sealed file "<store base>/<job>/dek.bin" (never replacing a different key
// that already protects stored shards) plus an in-memory copy for serving.
//
//   RetainedDeks retained;
//   provision_or_retain_dek(DekProvision{...}, retained, custody, job, std::move(dek));
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "crypto/dek.h"
#include "protocol/ids.h"

namespace quorvane::coordinator::jobs {

// Job → data key, read by the serving grants. Each key is wiped when replaced.
class RetainedDeks {
 public:
  void insert(const protocol::JobId& job, crypto::Dek dek);
  std::optional<crypto::Dek> get(const protocol::JobId& job) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<protocol::JobId, std::unique_ptr<crypto::Dek>> keys_;
};

// The hand-over to threshold custody: records the pending provision (ending
// an earlier one of the job), forgets that custody holds the job's key and
// starts the retrying provisioning task.
class DekCustody {
 public:
  virtual ~DekCustody() = default;
  virtual void provision(const protocol::JobId& job, crypto::Dek dek) = 0;
};

struct DekProvision {
  bool job_running = false;     // the job is still in the table of running jobs
  bool protocol_owned = false;  // the caller's owner-mode flag
  bool owner_mode_protocol = false;
  std::optional<std::filesystem::path> store_base;
  std::filesystem::path wrap_key_path;
};

// The relative name of a job's DEK file under the store base.
std::filesystem::path dek_file_name(const protocol::JobId& job);

// The 32-byte wrap key stored in `path`.
std::optional<std::array<uint8_t, 32>> read_wrap_key(const std::filesystem::path& path,
                                                     std::string& error);

void provision_or_retain_dek(const DekProvision& p, RetainedDeks& retained, DekCustody* custody,
                             const protocol::JobId& job, crypto::Dek dek);

}  // namespace quorvane::coordinator::jobs
