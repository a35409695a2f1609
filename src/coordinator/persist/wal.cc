#include "coordinator/persist/wal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <mutex>

#include "coordinator/persist/blocking.h"
#include "coordinator/persist/durable_file.h"
#include "coordinator/persist/file_sync.h"
#include "coordinator/persist/one_shot.h"
#include "coordinator/persist/persist_log.h"
#include "wire/wire.h"

namespace quorvane::coordinator {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int kOpenFlags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;

IoError last_errno() { return IoError::from_errno(errno); }

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const size_t chunk = std::min<size_t>(bytes.size() - off, INT_MAX);
    const ssize_t n = ::write(fd, bytes.data() + off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    if (n == 0)
      return std::unexpected(IoError{IoErrorKind::kWriteZero, "failed to write whole buffer", {}});
    off += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, IoError> flush(int fd, SyncKind kind) {
  if (int err = sync_fd(fd, kind); err != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

std::expected<uint64_t, IoError> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_errno());
  return static_cast<uint64_t>(st.st_size);
}

// Whether a log may end in an incomplete line: its last byte is not "\n",
// or it could not be told.
bool ends_torn(int fd) {
  auto size = file_size(fd);
  if (!size) return true;
  if (*size == 0) return false;
  char last = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, &last, 1, static_cast<off_t>(*size - 1));
    if (n == 1) return last != '\n';
    if (n < 0 && errno == EINTR) continue;
    return true;
  }
}

using Outcome = std::optional<AppendFailure>;

// Whether `line` is a JSON object with a top-level key "GpuTick".
bool names_gpu_tick(std::string_view line) {
  wire::JsonReader r(line);
  if (r.peek() != wire::JsonType::kObject || !r.begin_object()) return false;
  std::string key;
  bool more;
  while (r.next_key(key, more) && more) {
    if (key == "GpuTick") return true;
    if (!r.skip_value()) return false;
  }
  return false;
}

bool non_finite(const WalRecord& rec) {
  const auto* tick = std::get_if<WalGpuTick>(&rec);
  return tick != nullptr && !std::isfinite(tick->now_secs);
}

}  // namespace

// The open log file; used only with `file_mu` held.
struct WalFile {
  uint64_t generation = 0;
  int fd = -1;
  bool torn = false;

  ~WalFile() {
    if (fd >= 0) ::close(fd);
  }

  // One batch: a line feed first when the file may end mid-line, the
  // lines, one flush.
  std::expected<void, IoError> write_batch(std::string_view lines) {
    std::string buf;
    std::string_view out = lines;
    if (torn) {
      buf.reserve(lines.size() + 1);
      buf.push_back('\n');
      buf.append(lines);
      out = buf;
    }
    // Torn until the batch is known whole, so that even a fault mid-write
    // leaves the next batch starting on a fresh line.
    torn = true;
    auto r = write_all(fd, out);
    if (r) r = flush(fd, SyncKind::kData);
    torn = !r.has_value();
    return r;
  }

  std::expected<void, IoError> compact_to(const fs::path& path, WalMark mark) {
    if (mark.generation != generation) return {};
    auto size = file_size(fd);
    if (!size) return std::unexpected(size.error());
    if (*size == mark.len) {
      for (;;) {
        if (::ftruncate(fd, 0) == 0) break;
        if (errno != EINTR) return std::unexpected(last_errno());
      }
      ++generation;
      return flush(fd, SyncKind::kFull);
    }
    if (mark.len > *size) {
      return std::unexpected(IoError::other(
          fmt::format("the WAL holds {} bytes, fewer than its mark's {}", *size, mark.len)));
    }
    std::string tail(*size - mark.len, '\0');
    size_t got = 0;
    while (got < tail.size()) {
      const ssize_t n =
          ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(mark.len + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_errno());
      if (n == 0)
        return std::unexpected(
            IoError{IoErrorKind::kUnexpectedEof, "failed to fill whole buffer", {}});
      got += static_cast<size_t>(n);
    }
    const fs::path tmp = fs::path(path.native() + ".compacting");
    const int tfd = ::open(tmp.c_str(), kOpenFlags, 0666);
    if (tfd < 0) return std::unexpected(last_errno());
    auto fail = [&](IoError e) -> std::expected<void, IoError> {
      ::close(tfd);
      return std::unexpected(std::move(e));
    };
    if (::ftruncate(tfd, 0) != 0) return fail(last_errno());
    if (auto w = write_all(tfd, tail); !w) return fail(w.error());
    if (auto f = flush(tfd, SyncKind::kFull); !f) return fail(f.error());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_errno());
    ::close(fd);
    fd = tfd;
    ++generation;
    return sync_dir(path);
  }
};

struct Wal::Shared {
  fs::path path;
  WriteFence fence;
  asio::any_io_executor blocking;

  std::mutex file_mu;
  WalFile file;

  struct Pending {
    std::string line;
    std::shared_ptr<OneShot<Outcome>> reply;
  };
  std::mutex batch_mu;
  std::vector<Pending> pending;
  bool running = false;
};

namespace {

// The one batch task of a log: takes everything queued, writes it with one
// write and one flush inside the fence, answers every caller, and ends once
// it finds the queue empty.
asio::awaitable<void> batch_task(std::shared_ptr<Wal::Shared> s) {
  for (;;) {
    // Let appends made at the same moment join this batch.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::vector<Wal::Shared::Pending> batch;
    {
      std::lock_guard lock(s->batch_mu);
      batch.swap(s->pending);
    }
    size_t total = 0;
    for (const auto& p : batch) total += p.line.size();
    std::string lines;
    lines.reserve(total);
    for (const auto& p : batch) lines += p.line;

    Outcome out;
    try {
      auto guard = s->fence.enter(Seam::kWal);
      if (!guard) {
        out = AppendFailure::of(guard.error().to_io_error());
      } else {
        auto work = [s, lines = std::move(lines), g = std::move(*guard)]() mutable -> Outcome {
          std::lock_guard lock(s->file_mu);
          auto r = s->file.write_batch(lines);
          g.release();
          if (!r) return AppendFailure::of(r.error());
          return std::nullopt;
        };
        out = co_await run_blocking(s->blocking, std::move(work));
      }
    } catch (...) {
      // A fault, not an I/O error: no caller may be told its line is safe.
      out = AppendFailure{std::nullopt, IoErrorKind::kOther,
                          "the write-ahead log's batch write failed internally"};
    }
    for (auto& p : batch) p.reply->set(out);
    {
      std::lock_guard lock(s->batch_mu);
      if (s->pending.empty()) {
        s->running = false;
        co_return;
      }
    }
  }
}

}  // namespace

AppendFailure AppendFailure::of(const IoError& e) {
  if (e.stopped) return AppendFailure{e.stopped, IoErrorKind::kOther, {}};
  return AppendFailure{std::nullopt, e.kind, e.message};
}

IoError AppendFailure::to_io_error() const {
  if (refused) return StateBaseStopped{*refused}.to_io_error();
  return IoError{kind, message, {}};
}

fs::path Wal::path_under(const fs::path& state_base) {
  return state_base / "wal" / "coordinator.wal";
}

std::expected<Wal, IoError> Wal::open(const fs::path& state_base, WriteFence fence,
                                      asio::any_io_executor blocking) {
  const fs::path path = path_under(state_base);
  // The directory and a newly created log are flushed into their parents:
  // a flushed append is worth nothing if the file's own entry is lost.
  if (auto d = create_dir_durably(path.parent_path()); !d) return std::unexpected(d.error());
  const int fd = ::open(path.c_str(), kOpenFlags | O_EXCL, 0666);
  const bool created = fd >= 0;
  const int log_fd = created ? fd : (errno == EEXIST ? ::open(path.c_str(), kOpenFlags, 0666) : -1);
  if (log_fd < 0) return std::unexpected(last_errno());
  if (created) {
    if (auto d = sync_dir(path); !d) {
      ::close(log_fd);
      return std::unexpected(d.error());
    }
  }
  auto s = std::make_shared<Shared>();
  s->path = path;
  s->fence = std::move(fence);
  s->blocking = std::move(blocking);
  s->file.fd = log_fd;
  s->file.torn = ends_torn(log_fd);
  return Wal(std::move(s));
}

std::string wal_open_refusal(const fs::path& path, const IoError& e) {
  return fmt::format(
      "the write-ahead log {} cannot be opened ({}): the coordinator does not start without it, "
      "since billing must not run unlogged",
      path.string(), e.message);
}

const fs::path& Wal::path() const { return s_->path; }

bool Wal::torn() const {
  std::lock_guard lock(s_->file_mu);
  return s_->file.torn;
}

asio::awaitable<std::expected<void, IoError>> Wal::append(WalRecord record) const {
  if (auto g = s_->fence.enter(Seam::kWal); !g) {
    co_return std::unexpected(g.error().to_io_error());
  }
  if (non_finite(record)) {
    co_return std::unexpected(IoError{
        IoErrorKind::kInvalidInput, "a GpuTick's now_secs must be finite to be logged", {}});
  }
  auto reply = std::make_shared<OneShot<Outcome>>();
  bool start = false;
  {
    std::string line = wal_line(record);
    std::lock_guard lock(s_->batch_mu);
    s_->pending.push_back(Shared::Pending{std::move(line), reply});
    start = !s_->running;
    s_->running = true;
  }
  if (start) {
    asio::co_spawn(co_await asio::this_coro::executor, batch_task(s_), asio::detached);
  }
  Outcome out = co_await reply->wait();
  if (out) co_return std::unexpected(out->to_io_error());
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<std::vector<WalRecord>, IoError>> Wal::read() const {
  auto work = [path = s_->path]() -> std::expected<std::vector<WalRecord>, IoError> {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    return parse(*bytes);
  };
  co_return co_await run_blocking(s_->blocking, std::move(work));
}

std::vector<WalRecord> Wal::parse(std::span<const uint8_t> bytes) {
  return parse_counted(bytes).records;
}

WalParse Wal::parse_counted(std::span<const uint8_t> bytes) {
  WalParse out;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t start = 0;
  uint64_t line_no = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    ++line_no;
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty()) {
      auto rec = wire::from_json<WalRecord>(line);
      if (rec) {
        out.records.push_back(std::move(*rec));
      } else {
        ++out.dropped;
        if (names_gpu_tick(line)) ++out.old_gpu_ticks;
        if (last) {
          persist_log().warn(
              "WAL ends in an incomplete line (a write cut short) — dropped line={} offset={} "
              "len={}",
              line_no, start, line.size());
        } else {
          persist_log().warn(
              "WAL line does not read as a record — dropped line={} offset={} error={}", line_no,
              start, rec.error().message());
        }
      }
    }
    if (last) break;
    start = end + 1;
  }
  if (out.old_gpu_ticks > 0) {
    persist_log().warn(
        "WAL GpuTick lines from before #3001 skipped, with their GPU-seconds: rewrite them "
        "(docs/coordinator-crash-recovery.md, \"WAL before #3001\") skipped={}",
        out.old_gpu_ticks);
  }
  return out;
}

asio::awaitable<std::expected<WalMark, IoError>> Wal::mark() const {
  auto work = [s = s_]() -> std::expected<WalMark, IoError> {
    std::lock_guard lock(s->file_mu);
    auto size = file_size(s->file.fd);
    if (!size) return std::unexpected(size.error());
    return WalMark{s->file.generation, *size};
  };
  co_return co_await run_blocking(s_->blocking, std::move(work));
}

asio::awaitable<std::expected<void, IoError>> Wal::compact_to(WalMark mark) const {
  auto guard = s_->fence.enter(Seam::kWal);
  if (!guard) co_return std::unexpected(guard.error().to_io_error());
  auto work = [s = s_, mark, g = std::move(*guard)]() mutable -> std::expected<void, IoError> {
    std::lock_guard lock(s->file_mu);
    auto r = s->file.compact_to(s->path, mark);
    g.release();
    return r;
  };
  co_return co_await run_blocking(s_->blocking, std::move(work));
}

}  // namespace quorvane::coordinator
