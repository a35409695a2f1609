#include <filesystem>
#include <memory>
#include <optional>

#include "coordinator/persist/write_fence.h"
#include "coordinator/records/object_record_book.h"

namespace quorvane::coordinator::internal {

std::shared_ptr<ObjectRecordBook> open_object_records(std::optional<std::filesystem::path> base,
                                                      WriteFence fence) {
  auto book = std::make_shared<ObjectRecordBook>(std::move(base));
  book->set_fence(std::move(fence));
  return book;
}

}  // namespace quorvane::coordinator::internal
