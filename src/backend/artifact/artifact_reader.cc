#include "backend/artifact/artifact_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "backend/artifact/artifact_key.h"
#include "backend/artifact/file_controls.h"
#include "backend/core/staging.h"
#include "models/arch_spec.h"

namespace quorvane::backend::artifact {
namespace {

constexpr std::string_view kNotArtifact = "not an QVAF artifact";
constexpr size_t kReadWindow = 1048576;
// Windows in flight between the reading thread and the hashing thread.
constexpr size_t kReadSlots = 4;

std::error_code last_error() { return {errno, std::system_category()}; }

// Reads exactly `n` bytes at `offset`: a short read continues, an
// interrupted one is retried; the end of the file first is "unexpected end
// of file" (no_message_available stands in for the kind's code).
enum class ReadResult { kOk, kEof, kError };
ReadResult pread_fully(int fd, uint8_t* p, size_t n, uint64_t offset, std::error_code& ec) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      return ReadResult::kError;
    }
    if (r == 0) {
      ec = std::make_error_code(std::errc::no_message_available);
      return ReadResult::kEof;
    }
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return ReadResult::kOk;
}

// The streaming read's three stages, each on its own thread: a reader
// thread reads the windows in turn into a ring of kReadSlots buffers (and
// drops them from the cache), a hashing thread hashes each window read, and
// the caller takes each window in order with next() and hands it back with
// done(). A buffer is read again only once both have finished with it.
class WindowPipe {
 public:
  struct Window {
    ReadResult result = ReadResult::kOk;
    std::error_code ec;
    std::span<const uint8_t> bytes;
  };

  WindowPipe(int fd, uint64_t end, crypto::Blake3& hasher)
      : fd_(fd), end_(end), count_((end + kReadWindow - 1) / kReadWindow), hasher_(hasher) {
    for (auto& s : slots_) {
      s.reset(static_cast<uint8_t*>(std::aligned_alloc(16384, kReadWindow)));
      if (!s) std::abort();
    }
    reader_ = std::thread([this] { read_all(); });
    hashing_ = std::thread([this] { hash_all(); });
  }
  WindowPipe(const WindowPipe&) = delete;
  WindowPipe& operator=(const WindowPipe&) = delete;
  ~WindowPipe() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    reader_.join();
    hashing_.join();
  }

  // The next window in file order, or the failure that stopped the reads.
  Window next() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return read_ > used_ || failed_; });
    if (read_ > used_) return Window{ReadResult::kOk, {}, bytes_of(used_)};
    return failure_;
  }
  // The caller is done with the window next() gave.
  void done() {
    {
      std::lock_guard l(m_);
      ++used_;
    }
    cv_.notify_all();
  }
  // Waits until every window is in the hash.
  void finish_hash() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return hashed_ == count_; });
  }

 private:
  std::span<const uint8_t> bytes_of(uint64_t i) const {
    uint64_t pos = i * kReadWindow;
    return {slots_[i % kReadSlots].get(),
            static_cast<size_t>(std::min<uint64_t>(kReadWindow, end_ - pos))};
  }

  void read_all() {
    for (uint64_t i = 0; i < count_; ++i) {
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return stop_ || std::min(hashed_, used_) + kReadSlots > i; });
        if (stop_) return;
      }
      const uint64_t pos = i * kReadWindow;
      auto b = bytes_of(i);
      std::error_code ec;
      ReadResult r = pread_fully(fd_, slots_[i % kReadSlots].get(), b.size(), pos, ec);
      if (r == ReadResult::kOk) file_controls::drop_cached(fd_, pos, b.size());
      {
        std::lock_guard l(m_);
        if (r == ReadResult::kOk) {
          read_ = i + 1;
        } else {
          failure_ = Window{r, ec, {}};
          failed_ = true;
        }
      }
      cv_.notify_all();
      if (r != ReadResult::kOk) return;
    }
  }

  void hash_all() {
    for (uint64_t i = 0; i < count_; ++i) {
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return stop_ || failed_ || read_ > i; });
        if (stop_ || read_ <= i) return;
      }
      hasher_.update(bytes_of(i));
      {
        std::lock_guard l(m_);
        hashed_ = i + 1;
      }
      cv_.notify_all();
    }
  }

  using Buffer = std::unique_ptr<uint8_t, decltype(&std::free)>;
  const int fd_;
  const uint64_t end_;
  const uint64_t count_;
  crypto::Blake3& hasher_;
  std::array<Buffer, kReadSlots> slots_{Buffer(nullptr, &std::free), Buffer(nullptr, &std::free),
                                        Buffer(nullptr, &std::free), Buffer(nullptr, &std::free)};
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t read_ = 0;    // windows read
  uint64_t hashed_ = 0;  // windows hashed
  uint64_t used_ = 0;    // windows the caller is done with
  bool failed_ = false;
  Window failure_;
  bool stop_ = false;
  std::thread reader_;
  std::thread hashing_;
};

// Asks for huge pages over the 2 MiB-aligned inside of a mapped buffer about
// to be filled: a large tensor then costs a fault and a clear per 2 MiB, not
// per 4 KiB. Only a hint; its failure changes nothing.
void prefer_huge_pages(std::span<uint8_t> room) {
  constexpr uintptr_t kHuge = 2u << 20;
  auto from = (reinterpret_cast<uintptr_t>(room.data()) + kHuge - 1) & ~(kHuge - 1);
  auto to = (reinterpret_cast<uintptr_t>(room.data()) + room.size()) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

ArtifactError fault_refusal(const Fault& f) {
  switch (f.kind) {
    case Fault::Kind::kNotArtifact:
      return ArtifactError{ArtifactError::Corrupt{kNotArtifact, false}};
    case Fault::Kind::kVersion:
      return ArtifactError{ArtifactError::Stale{"qvaf_version", false}};
    case Fault::Kind::kStructure:
      break;
  }
  return ArtifactError{ArtifactError::Corrupt{"structure", false}};
}

bool deletes(const ArtifactError& e) {
  if (e.is<ArtifactError::Stale>()) return true;
  if (auto* c = std::get_if<ArtifactError::Corrupt>(&e.value)) return c->what != kNotArtifact;
  return false;
}

void set_removed(ArtifactError& e, bool removed) {
  if (auto* s = std::get_if<ArtifactError::Stale>(&e.value)) s->removed = removed;
  if (auto* c = std::get_if<ArtifactError::Corrupt>(&e.value)) c->removed = removed;
}

}  // namespace

BackendError OpenFault::into_error() const {
  if (auto* f = std::get_if<Fault>(&value)) {
    if (f->kind == Fault::Kind::kVersion) {
      return BackendError::io(fmt::format("artifact version {} ≠ {}", f->version, kVersion));
    }
    return BackendError::io(f->message);
  }
  if (auto* io = std::get_if<Io>(&value)) {
    return BackendError::io(fmt::format("artifact {}: {}", io->op, io->kind.message()));
  }
  return BackendError::io(
      "artifact: content hash mismatch — corrupt or tampered artifact, refusing to serve");
}

ArtifactError OpenFault::refusal() const {
  if (auto* f = std::get_if<Fault>(&value)) return fault_refusal(*f);
  if (auto* io = std::get_if<Io>(&value)) return ArtifactError{ArtifactError::Io{io->op, io->kind}};
  return ArtifactError{ArtifactError::Corrupt{"content hash", false}};
}

std::expected<Artifact, OpenFault> Artifact::open_typed(const std::filesystem::path& path) {
  auto io_fault = [](std::string_view op, std::error_code ec) {
    return std::unexpected(OpenFault{OpenFault::Io{op, ec}});
  };
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return io_fault("open", last_error());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return io_fault("mmap", last_error());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A private copy in anonymous memory, read with checked reads and hashed as
  // it arrives: a file that shrinks under us is a read error, not a fault.
  auto buf = Staging::create(std::max<uint64_t>(size, 1));
  if (!buf) return io_fault("mmap", buf.error());
  crypto::Blake3 hasher;
  const uint64_t hashed = size >= kHashLen ? size - kHashLen : 0;
  std::vector<uint8_t> chunk(std::min<uint64_t>(size, 8 * kReadWindow));
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
    std::error_code ec;
    if (pread_fully(f.fd, chunk.data(), n, at, ec) != ReadResult::kOk) return io_fault("mmap", ec);
    if (at < hashed) hasher.update(std::span(chunk).first(std::min<uint64_t>(n, hashed - at)));
    buf->append(std::span(chunk).first(n));
    at += n;
  }
  auto map = std::move(*buf).seal();
  if (!map) return io_fault("mmap", map.error());
  auto bytes = (*map)->bytes();
  auto read = [&](uint64_t off, uint64_t len) -> std::expected<std::span<const uint8_t>, Fault> {
    return bytes.subspan(off, len);
  };
  // Not an artifact or another version is reported before the hash.
  if (size < kMinSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin()) ||
      bytes[4] != kVersion || bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0) {
    auto l = parse_layout(size, read);
    if (!l) return std::unexpected(OpenFault{l.error()});
  }
  if (!std::equal(bytes.end() - kHashLen, bytes.end(), hasher.finalize().begin())) {
    return std::unexpected(OpenFault{OpenFault::HashMismatch{}});
  }
  auto layout = parse_layout(size, read);
  if (!layout) return std::unexpected(OpenFault{layout.error()});
  Artifact a;
  a.layout_ = std::move(*layout);
  a.map_ = std::move(*map);
  return a;
}

std::expected<Artifact, BackendError> Artifact::open(const std::filesystem::path& path) {
  auto a = open_typed(path);
  if (!a) return std::unexpected(a.error().into_error());
  return std::move(*a);
}

std::expected<std::vector<BlockParams>, BackendError> Artifact::to_blocks() const {
  std::vector<BlockParams> blocks(layout_.blocks);
  for (const Entry& e : layout_.entries) {
    auto t = e.tensor(Bytes::window(map_, e.offset, e.length));
    if (!t) return std::unexpected(t.error());
    blocks[e.block].tensors.push_back(std::move(*t));
  }
  return blocks;
}

ArtifactError remove_refused(const std::filesystem::path& path, FileId id, ArtifactError err) {
  bool removed = false;
  if (deletes(err)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino) {
      removed = ::unlink(path.c_str()) == 0;
    }
  }
  set_removed(err, removed);
  return err;
}

std::expected<ArtifactReader, ArtifactError> ArtifactReader::open(
    const std::filesystem::path& path) {
  auto io = [](std::string_view op, std::error_code ec) {
    return std::unexpected(ArtifactError{ArtifactError::Io{op, ec}});
  };
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return io("open", last_error());
  if (auto ec = file_controls::set_no_cache(f.fd)) return io("set F_NOCACHE", ec);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return io("stat", last_error());
  ArtifactReader r;
  r.size_ = static_cast<uint64_t>(st.st_size);
  r.id_ = FileId{st.st_dev, st.st_ino};
  std::vector<std::vector<uint8_t>> held;
  std::optional<std::error_code> read_failure;
  auto read = [&](uint64_t off, uint64_t len) -> std::expected<std::span<const uint8_t>, Fault> {
    auto& b = held.emplace_back(len);
    std::error_code ec;
    if (pread_fully(f.fd, b.data(), len, off, ec) != ReadResult::kOk) {
      read_failure = ec;
      return std::unexpected(Fault::structure("read"));
    }
    return std::span<const uint8_t>(b);
  };
  auto layout = parse_layout(r.size_, read);
  if (read_failure) return io("read", *read_failure);
  if (!layout) {
    ArtifactError e = fault_refusal(layout.error());
    // "not an QVAF artifact" travels without the file's identity.
    if (layout.error().kind == Fault::Kind::kNotArtifact) r.id_ = FileId{};
    return std::unexpected(e);
  }
  std::error_code ec;
  if (pread_fully(f.fd, r.stored_.data(), kHashLen, r.size_ - kHashLen, ec) != ReadResult::kOk) {
    return io("read", ec);
  }
  auto order = file_order(layout->entries);
  std::vector<Entry> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(layout->entries[i]));
  layout->entries = std::move(sorted);
  r.layout_ = std::move(*layout);
  r.fd_ = f.release();
  return r;
}

std::expected<ArtifactReader, ArtifactError> ArtifactReader::open_for_load(
    const std::filesystem::path& path) {
  struct stat st {};
  bool have_id = ::stat(path.c_str(), &st) == 0;
  auto r = open(path);
  if (r) return r;
  ArtifactError e = r.error();
  bool carries_identity = e.is<ArtifactError::Stale>() ||
                          (e.is<ArtifactError::Corrupt>() &&
                           std::get<ArtifactError::Corrupt>(e.value).what != kNotArtifact);
  if (carries_identity && have_id) e = remove_refused(path, FileId{st.st_dev, st.st_ino}, e);
  return std::unexpected(e);
}

ArtifactReader::ArtifactReader(ArtifactReader&& other) noexcept
    : layout_(std::move(other.layout_)),
      fd_(std::exchange(other.fd_, -1)),
      stored_(other.stored_),
      id_(other.id_),
      size_(other.size_) {}

ArtifactReader::~ArtifactReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<crypto::Blake3Digest, BackendError> ArtifactReader::read_with(const BlockFn& fn) && {
  Fd f{std::exchange(fd_, -1)};
  auto refuse = [](ArtifactError e) { return std::unexpected(BackendError(std::move(e))); };
  crypto::Blake3 hasher;
  WindowPipe windows(f.fd, layout_.index_offset, hasher);
  const auto& entries = layout_.entries;
  const uint64_t d = layout_.index_offset;
  size_t k = 0;
  std::optional<Staging> open;
  BlockParams current;
  std::optional<BackendError> pending;
  for (uint64_t pos = 0; pos < d;) {
    auto w = windows.next();
    switch (w.result) {
      case ReadResult::kOk:
        break;
      case ReadResult::kEof:
        return refuse(ArtifactError{ArtifactError::Corrupt{"truncated", false}});
      case ReadResult::kError:
        return refuse(ArtifactError{ArtifactError::Io{"read", w.ec}});
    }
    std::span<const uint8_t> win = w.bytes;
    const size_t len = win.size();
    const uint64_t end = pos + len;
    const bool last = end == d;
    while (k < entries.size()) {
      const Entry& e = entries[k];
      if (e.offset >= end && !(last && e.length == 0)) break;
      if (!open) {
        auto s = Staging::create(e.length);
        if (!s) return refuse(ArtifactError{ArtifactError::Io{"map", s.error()}});
        open.emplace(std::move(*s));
        if (open->is_mapped()) prefer_huge_pages(open->spare());
      }
      uint64_t from = std::max(e.offset, pos);
      uint64_t to = std::min(e.offset + e.length, end);
      if (to > from) open->append(win.subspan(from - pos, to - from));
      if (open->size() < e.length) break;
      auto map = std::move(*open).seal();
      open.reset();
      if (!map) return refuse(ArtifactError{ArtifactError::Io{"map", map.error()}});
      if (!pending) {
        auto t = e.tensor(Bytes::window(*map, 0, e.length));
        if (t) {
          current.tensors.push_back(std::move(*t));
        } else {
          pending = t.error();
        }
      }
      ++k;
      bool block_ends = k == entries.size() || entries[k].block != e.block;
      if (block_ends) {
        if (!pending) {
          if (auto r = fn(e.block, std::move(current), end); !r) pending = r.error();
        }
        current = BlockParams{};
      }
    }
    windows.done();
    pos = end;
  }
  windows.finish_hash();
  hasher.update(layout_.index);
  hasher.update(layout_.trailer);
  if (hasher.finalize() != stored_) {
    return refuse(ArtifactError{ArtifactError::Corrupt{"content hash", false}});
  }
  if (pending) return std::unexpected(std::move(*pending));
  return stored_;
}

std::expected<ArtifactReader, BackendError> check_for_load(ArtifactReader reader,
                                                           const std::filesystem::path& path,
                                                           const ArtifactKey& key,
                                                           const models::ArchSpec& arch) {
  if (auto r = ArtifactKey::check_built(key, reader.layout().header, arch); !r) {
    FileId id = reader.file_id();
    { ArtifactReader dropped = std::move(reader); }
    return std::unexpected(BackendError(remove_refused(path, id, r.error())));
  }
  uint64_t want = uint64_t{arch.num_blocks} + 2;
  if (reader.layout().blocks != want) {
    return std::unexpected(BackendError::io(
        fmt::format("artifact has {} blocks, spec needs {}", reader.layout().blocks, want)));
  }
  return reader;
}

}  // namespace quorvane::backend::artifact
