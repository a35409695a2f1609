#include <filesystem>
#include <memory>
#include <optional>

#include "coordinator/construct/resume_checks.h"
#include "coordinator/persist/write_fence.h"
#include "coordinator/records/object_record_book.h"

namespace quorvane::coordinator::internal {

std::shared_ptr<ObjectRecordBook> open_object_records(std::optional<std::filesystem::path> base,
                                                      WriteFence fence) {
  auto book = std::make_shared<ObjectRecordBook>(std::move(base));
  book->set_fence(std::move(fence));
  return book;
}

std::expected<std::pair<uint64_t, std::optional<JobResume>>, std::string> check_resume(
    ObjectRecordBook& book, const std::filesystem::path& root, const JobResume& r,
    const LaneLookups& lookups) {
  auto records = book.records(r.job_id);
  if (!records) return std::unexpected(records.error().message());
  return std::pair(missing_resume_lanes(root, **records, r, lookups),
                   downgraded_to_client_save(root, **records, r, lookups));
}

}  // namespace quorvane::coordinator::internal
