#include "coordinator/records/checkpoint_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "base/hex.h"
#include "crypto/sealed_shard.h"

namespace quorvane::coordinator {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// An open file, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

std::expected<Fd, IoErrorKind> open_read_only(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io_error_kind_from_errno(errno));
  return Fd(fd);
}

std::expected<uint64_t, IoErrorKind> file_size(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_kind_from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

// Fills all of `out` from `offset`: retries interrupted reads, reports an end
// of file before the buffer is full as kUnexpectedEof.
std::expected<void, IoErrorKind> read_exact_at(int fd, uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_kind_from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoErrorKind::kUnexpectedEof);
    done += static_cast<size_t>(n);
  }
  return {};
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string SealedSaveError::message() const {
  switch (kind) {
    case Kind::kSeal:
      return fmt::format("stage object {}: {}", shard, source.message());
    case Kind::kIo:
      return fmt::format("stage object {} could not be read ({})", shard, io_error_words(io));
    case Kind::kStale:
      return fmt::format("stage object {} is not the object its seal describes", shard);
  }
  return {};
}

std::string SavedReadError::message() const {
  switch (kind) {
    case Kind::kChanged:
      return fmt::format("stage object {} segment {} changed since it was verified", shard,
                         segment);
    case Kind::kRead:
      return fmt::format("stage object {} could not be read ({})", shard, io_error_words(io));
    case Kind::kRefused:
      return fmt::format("stage object {}: read refused", shard);
  }
  return {};
}

struct SealedSave::Shard {
  Fd fd;
  crypto::ShardRanges ranges;

  Shard(Fd f, crypto::ShardSeal seal, const Key& key)
      : fd(std::move(f)), ranges(std::move(seal), std::span<const uint8_t, 32>(key)) {}
};

SealedSave::SealedSave(std::vector<std::unique_ptr<Shard>> shards) : shards_(std::move(shards)) {}
SealedSave::SealedSave(SealedSave&&) noexcept = default;
SealedSave& SealedSave::operator=(SealedSave&&) noexcept = default;
SealedSave::~SealedSave() = default;

std::expected<SealedSave, SealedSaveError> SealedSave::scan(
    const Key& dek, const std::vector<SavedObject>& objects) {
  std::vector<std::unique_ptr<Shard>> shards;
  shards.reserve(objects.size());
  std::vector<uint8_t> buf(kMiB);
  for (uint64_t i = 0; i < objects.size(); ++i) {
    const SavedObject& obj = objects[i];
    auto fd = open_read_only(obj.path);
    if (!fd) return std::unexpected(SealedSaveError::read(i, fd.error()));
    auto len = file_size(*fd);
    if (!len) return std::unexpected(SealedSaveError::read(i, len.error()));
    auto scan =
        crypto::ShardScan::start(std::span<const uint8_t, 32>(dek), bytes_of(obj.uri), *len);
    if (!scan) return std::unexpected(SealedSaveError::seal(i, scan.error()));
    for (uint64_t at = 0; at < *len;) {
      const auto piece =
          std::span<uint8_t>(buf).first(static_cast<size_t>(std::min(kMiB, *len - at)));
      if (auto r = read_exact_at(fd->get(), at, piece); !r) {
        return std::unexpected(SealedSaveError::read(i, r.error()));
      }
      scan->update(piece);
      at += piece.size();
    }
    auto seal = std::move(*scan).finish(obj.digest);
    if (!seal) return std::unexpected(SealedSaveError::seal(i, seal.error()));
    spdlog::debug("trained save stage object verified shard={} bytes={} segments={}", i, *len,
                  seal->segments.size());
    shards.push_back(std::make_unique<Shard>(std::move(*fd), std::move(*seal), dek));
  }
  return SealedSave(std::move(shards));
}

std::expected<SealedSave, SealedSaveError> SealedSave::reopen(
    const Key& dek, const std::vector<std::pair<std::filesystem::path, crypto::ShardSeal>>& kept) {
  std::vector<std::unique_ptr<Shard>> shards;
  shards.reserve(kept.size());
  for (uint64_t i = 0; i < kept.size(); ++i) {
    const auto& [path, seal] = kept[i];
    auto fd = open_read_only(path);
    if (!fd) return std::unexpected(SealedSaveError::read(i, fd.error()));
    auto len = file_size(*fd);
    if (!len) return std::unexpected(SealedSaveError::read(i, len.error()));
    if (*len != seal.stored_len) return std::unexpected(SealedSaveError::stale(i));
    shards.push_back(std::make_unique<Shard>(std::move(*fd), seal, dek));
  }
  return SealedSave(std::move(shards));
}

std::vector<std::reference_wrapper<const crypto::ShardSeal>> SealedSave::seals() const {
  std::vector<std::reference_wrapper<const crypto::ShardSeal>> out;
  out.reserve(shards_.size());
  for (const auto& s : shards_) out.emplace_back(s->ranges.seal());
  return out;
}

size_t SealedSave::size() const { return shards_.size(); }

std::expected<std::vector<uint8_t>, SavedReadError> SealedSave::read(uint64_t shard,
                                                                     uint64_t offset,
                                                                     uint64_t len) const {
  if (shard >= shards_.size()) {
    return std::unexpected(SavedReadError{.kind = SavedReadError::Kind::kRefused, .shard = shard});
  }
  const Shard& s = *shards_[shard];
  const int fd = s.fd.get();
  auto bytes = s.ranges.read(offset, len, [fd](uint64_t at, std::span<uint8_t> out) {
    return read_exact_at(fd, at, out);
  });
  if (bytes) return std::move(*bytes);
  using RK = crypto::SealedRangeError::Kind;
  switch (bytes.error().kind) {
    case RK::kSegment:
      spdlog::warn(
          "trained save segment changed since it was verified: read refused before decrypt "
          "shard={} segment={}",
          shard, bytes.error().segment);
      return std::unexpected(SavedReadError{.kind = SavedReadError::Kind::kChanged,
                                            .shard = shard,
                                            .segment = bytes.error().segment});
    case RK::kRead:
      return std::unexpected(SavedReadError{
          .kind = SavedReadError::Kind::kRead, .shard = shard, .io = bytes.error().io});
    default:
      return std::unexpected(
          SavedReadError{.kind = SavedReadError::Kind::kRefused, .shard = shard});
  }
}

std::optional<uint64_t> SealedSave::plain_len(uint64_t shard) const {
  if (shard >= shards_.size()) return std::nullopt;
  return shards_[shard]->ranges.plain_len();
}

uint64_t SealedSave::read_hold(uint64_t len) const {
  const uint64_t whole = len / kMiB + (len % kMiB != 0);
  return (whole + 1) * kMiB;
}

KeptSeal kept_seal(const SavedObject& object, const crypto::ShardSeal& seal) {
  KeptSeal k{.uri = object.uri,
             .stored_len = seal.stored_len,
             .sha256 = hex_encode(seal.sha256),
             .nonce = hex_encode(seal.nonce)};
  k.segments.reserve(seal.segments.size());
  for (const auto& d : seal.segments) k.segments.push_back(hex_encode(d));
  return k;
}

namespace {

template <size_t N>
std::expected<std::array<uint8_t, N>, std::string> fixed_hex(std::string_view field,
                                                             std::string_view text) {
  auto bytes = text.size() == 2 * N ? hex_decode(text) : std::nullopt;
  if (!bytes || bytes->size() != N) {
    return std::unexpected(fmt::format("kept seal {}: not {} bytes of hexadecimal", field, N));
  }
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::expected<crypto::ShardSeal, std::string> seal_from_kept(const KeptSeal& kept) {
  auto sha = fixed_hex<32>("sha256", kept.sha256);
  if (!sha) return std::unexpected(sha.error());
  auto nonce = fixed_hex<crypto::kShardNonceLen>("nonce", kept.nonce);
  if (!nonce) return std::unexpected(nonce.error());
  std::vector<crypto::Blake3Digest> segments;
  segments.reserve(kept.segments.size());
  for (const auto& s : kept.segments) {
    auto d = fixed_hex<32>("segments", s);
    if (!d) return std::unexpected(d.error());
    crypto::Blake3Digest digest{};
    std::copy(d->begin(), d->end(), digest.begin());
    segments.push_back(digest);
  }
  auto seal = crypto::ShardSeal::kept(kept.stored_len, *sha, *nonce, std::move(segments));
  if (!seal) return std::unexpected(seal.error().message());
  return std::move(*seal);
}

}  // namespace quorvane::coordinator
