// Wal: the coordinator's write-ahead log "wal/coordinator.wal" under its state
// base, one WalRecord per line. Appends are group-committed: every record
// queued while a batch is being written goes out with the next batch in one
// write and one flush, and each caller then learns that batch's outcome. An
// append returns only once its line is on stable storage, or with the reason
// it is not. The periodic durable flush takes a mark, writes its snapshots and
// compacts the log up to the mark.
//
//   auto wal = Wal::open(state_base, fence, pool.get_executor());
//   if (!wal) refuse_to_start(wal_open_refusal(state_base, wal.error()));
//   auto ok = co_await wal->append(WalTokenCredit{job, node, 42});
//   auto mark = co_await wal->mark();  ... snapshots ...  co_await wal->compact_to(*mark);
//
// Every write passes the write fence with seam Wal: once the coordinator has
// stopped, append and compact_to fail with the fence's refusal; read and mark
// still work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coordinator/persist/io_error.h"
#include "coordinator/persist/wal_record.h"
#include "coordinator/persist/write_fence.h"

namespace quorvane::coordinator {

// A position in the log: the compaction generation and the size then.
struct WalMark {
  uint64_t generation = 0;
  uint64_t len = 0;
  bool operator==(const WalMark&) const = default;
};

// The failure of one batch, handed to every record of it.
struct AppendFailure {
  // Set for the fence's refusal; otherwise an I/O failure.
  std::optional<Seam> refused;
  IoErrorKind kind = IoErrorKind::kOther;
  std::string message;

  static AppendFailure of(const IoError& e);
  IoError to_io_error() const;
};

// What a parse of the log's bytes found.
struct WalParse {
  std::vector<WalRecord> records;
  // Dropped lines that name "GpuTick" in a form this reader no longer takes.
  uint64_t old_gpu_ticks = 0;
  // Every dropped non-empty line.
  uint64_t dropped = 0;
};

class Wal {
 public:
  // The log's path under a state base: "{state_base}/wal/coordinator.wal".
  static std::filesystem::path path_under(const std::filesystem::path& state_base);

  // Creates "wal" (and missing parents) under the state base and opens the
  // log for reading and appending, creating it when absent. `blocking` runs
  // the file work. A coordinator whose log cannot be opened must not start.
  static std::expected<Wal, IoError> open(const std::filesystem::path& state_base, WriteFence fence,
                                          boost::asio::any_io_executor blocking);

  // Queues the record and waits for its batch. Fails at once, queueing
  // nothing, when the fence is closed or the record holds a float that JSON
  // cannot carry.
  boost::asio::awaitable<std::expected<void, IoError>> append(WalRecord record) const;

  // The whole log, parsed; an error only when the file cannot be read.
  boost::asio::awaitable<std::expected<std::vector<WalRecord>, IoError>> read() const;

  // Records of a log's bytes in order, dropping lines that do not read (each
  // logged with its line number and byte offset).
  static std::vector<WalRecord> parse(std::span<const uint8_t> bytes);
  static WalParse parse_counted(std::span<const uint8_t> bytes);

  boost::asio::awaitable<std::expected<WalMark, IoError>> mark() const;

  // Drops everything the log held when `mark` was taken and keeps what was
  // appended since; does nothing when the log was compacted after the mark.
  boost::asio::awaitable<std::expected<void, IoError>> compact_to(WalMark mark) const;

  const std::filesystem::path& path() const;
  // Whether the next batch starts with a line feed (the file may end in an
  // incomplete line).
  bool torn() const;

  struct Shared;

 private:
  explicit Wal(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// The start refusal of a coordinator whose log cannot be opened.
std::string wal_open_refusal(const std::filesystem::path& path, const IoError& e);

}  // namespace quorvane::coordinator
