#include "backend/core/staging.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quorvane::backend {

namespace staging::testing {
std::atomic<int64_t> LIVE{0};
std::atomic<int64_t> LIVE_BYTES{0};
}  // namespace staging::testing

namespace {

// An anonymous map made read-only; unmapped when the last window is gone.
class SealedMap final : public ByteMap {
 public:
  SealedMap(uint8_t* base, size_t map_len, size_t len)
      : base_(base), map_len_(map_len), len_(len) {}
  ~SealedMap() override { ::munmap(base_, map_len_); }
  std::span<const uint8_t> bytes() const override { return {base_, len_}; }

 private:
  uint8_t* base_;
  size_t map_len_;
  size_t len_;
};

}  // namespace

std::expected<Staging, std::error_code> Staging::create(size_t size) {
  Staging s;
  if (size < kStagingMapThreshold) {
    s.heap_.reserve(size);
    return s;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(std::error_code(errno, std::system_category()));
  s.map_ = static_cast<uint8_t*>(p);
  s.map_len_ = size;
  staging::testing::LIVE.fetch_add(1);
  staging::testing::LIVE_BYTES.fetch_add(static_cast<int64_t>(size));
  return s;
}

std::optional<Staging> Staging::reserve(size_t total) {
  auto s = create(total);
  if (!s) return std::nullopt;
  return std::move(*s);
}

Staging::Staging(Staging&& other) noexcept
    : heap_(std::move(other.heap_)),
      map_(std::exchange(other.map_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)),
      fill_(std::exchange(other.fill_, 0)) {}

Staging& Staging::operator=(Staging&& other) noexcept {
  if (this != &other) {
    release();
    heap_ = std::move(other.heap_);
    map_ = std::exchange(other.map_, nullptr);
    map_len_ = std::exchange(other.map_len_, 0);
    fill_ = std::exchange(other.fill_, 0);
  }
  return *this;
}

Staging::~Staging() { release(); }

void Staging::release() {
  if (map_ != nullptr) {
    ::munmap(map_, map_len_);
    staging::testing::LIVE.fetch_sub(1);
    staging::testing::LIVE_BYTES.fetch_sub(static_cast<int64_t>(map_len_));
    map_ = nullptr;
    map_len_ = 0;
    fill_ = 0;
  }
}

void Staging::append(std::span<const uint8_t> bytes) {
  if (!is_mapped()) {
    heap_.insert(heap_.end(), bytes.begin(), bytes.end());
    return;
  }
  if (bytes.size() > map_len_ - fill_) std::abort();
  if (!bytes.empty()) std::memcpy(map_ + fill_, bytes.data(), bytes.size());
  fill_ += bytes.size();
}

std::span<uint8_t> Staging::spare() {
  if (!is_mapped()) return {};
  return {map_ + fill_, map_len_ - fill_};
}

void Staging::advance(size_t n) {
  if (!is_mapped() || n > map_len_ - fill_) std::abort();
  fill_ += n;
}

std::span<const uint8_t> Staging::bytes() const {
  if (is_mapped()) return {map_, fill_};
  return heap_;
}

std::expected<std::shared_ptr<const ByteMap>, std::error_code> Staging::seal() && {
  if (!is_mapped()) return std::make_shared<OwnedByteMap>(std::move(heap_));
  if (::mprotect(map_, map_len_, PROT_READ) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  auto out = std::make_shared<SealedMap>(map_, map_len_, fill_);
  staging::testing::LIVE.fetch_sub(1);
  staging::testing::LIVE_BYTES.fetch_sub(static_cast<int64_t>(map_len_));
  map_ = nullptr;
  map_len_ = 0;
  fill_ = 0;
  return out;
}

}  // namespace quorvane::backend
