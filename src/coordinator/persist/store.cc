#include "coordinator/persist/store.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "coordinator/persist/blocking.h"
#include "coordinator/persist/durable_file.h"

namespace quorvane::coordinator {
namespace fs = std::filesystem;

std::string StoreError::message() const {
  switch (kind) {
    case Kind::kNotFound:
      return "not found: " + text;
    case Kind::kIo:
      return "i/o: " + io.message;
    case Kind::kUriEscapesRoot:
      return "uri " + text + " escapes the store root";
    case Kind::kReservedName:
      return "name \"" + text + "\" is reserved by the system; choose another";
    case Kind::kBackend:
      return "store backend " + op + " failed: " + text;
  }
  return text;
}

LocalDiskStore::LocalDiskStore(fs::path root, boost::asio::any_io_executor blocking)
    : root_(std::move(root)), blocking_(std::move(blocking)) {}

std::expected<fs::path, StoreError> LocalDiskStore::path_of(const std::string& key) const {
  const fs::path rel(key);
  bool bad = key.empty() || rel.is_absolute() || key.find('\0') != std::string::npos;
  for (const auto& part : rel) {
    if (part == ".." || part == ".") bad = true;
  }
  if (bad) return std::unexpected(StoreError{StoreError::Kind::kUriEscapesRoot, key, {}, {}});
  return root_ / rel;
}

boost::asio::awaitable<StoreResult<void>> LocalDiskStore::put(std::string key,
                                                              std::vector<uint8_t> bytes) {
  auto path = path_of(key);
  if (!path) co_return std::unexpected(path.error());
  // Locals first: GCC 12 captures a coroutine's parameters wrongly inside
  // a co_await expression.
  std::vector<uint8_t> data = std::move(bytes);
  auto work = [p = *path, b = std::move(data)]() -> StoreResult<void> {
    auto r = write_durably(p.parent_path(), p, b);
    if (!r) return std::unexpected(StoreError::from_io(r.error()));
    return {};
  };
  co_return co_await run_blocking(blocking_, std::move(work));
}

boost::asio::awaitable<StoreResult<std::vector<uint8_t>>> LocalDiskStore::get(std::string key) {
  auto path = path_of(key);
  if (!path) co_return std::unexpected(path.error());
  std::string k = key;
  auto work = [p = *path, k = std::move(k)]() -> StoreResult<std::vector<uint8_t>> {
    auto r = read_whole_file(p);
    if (r) return std::move(*r);
    if (r.error().kind == IoErrorKind::kNotFound) return std::unexpected(StoreError::not_found(k));
    return std::unexpected(StoreError::from_io(r.error()));
  };
  co_return co_await run_blocking(blocking_, std::move(work));
}

boost::asio::awaitable<StoreResult<std::vector<std::string>>> LocalDiskStore::list(
    std::string prefix) {
  std::string pre = prefix;
  auto work = [root = root_, prefix = std::move(pre)]() -> StoreResult<std::vector<std::string>> {
    std::vector<std::string> keys;
    std::error_code ec;
    if (!fs::exists(root, ec)) return keys;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return std::unexpected(StoreError::from_io(IoError::from_errno(ec.value())));
    for (; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(StoreError::from_io(IoError::from_errno(ec.value())));
      if (!it->is_regular_file()) continue;
      std::string key = fs::relative(it->path(), root).generic_string();
      if (key.starts_with(prefix)) keys.push_back(std::move(key));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  co_return co_await run_blocking(blocking_, std::move(work));
}

boost::asio::awaitable<StoreResult<void>> LocalDiskStore::remove(std::string key) {
  auto path = path_of(key);
  if (!path) co_return std::unexpected(path.error());
  std::string k = key;
  auto work = [p = *path, k = std::move(k)]() -> StoreResult<void> {
    if (::unlink(p.c_str()) == 0) {
      if (auto r = sync_dir(p); !r) return std::unexpected(StoreError::from_io(r.error()));
      return {};
    }
    if (errno == ENOENT) return std::unexpected(StoreError::not_found(k));
    return std::unexpected(StoreError::from_io(IoError::from_errno(errno)));
  };
  co_return co_await run_blocking(blocking_, std::move(work));
}

}  // namespace quorvane::coordinator
