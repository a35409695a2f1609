// A training stage's data for one tenure: the training and optional
// validation readers the assignment names, a background skip to the
// tenure's start step, and a replay queue so a step can be restarted on the
// same batches.
//
//   auto ctx = DatasetCtx::open_for_tenure(assign, DatasetRoot::default_root(), kind, ex);
//   if (!ctx) fail(ctx.error());                 // a plain error text
//   if (*ctx) {
//     co_await (*ctx)->join_skip(assign, stage);  // before the first draw
//     auto mb = (*ctx)->next();
//   }
//
// Shard URIs: "synthetic://predictable?seed=N" (the built-in corpus,
// generated on the node) or "file://<path>" inside the node's dataset root.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/dataplane/stage_role.h"
#include "node/dataset/readers.h"
#include "protocol/mesh_assign.h"

namespace quorvane::node {

namespace asio = boost::asio;
using protocol::MeshAssign;

// The directory node-local shards must lie in.
struct DatasetRoot {
  std::filesystem::path path;

  // <home>/datasets.
  static DatasetRoot default_root();
  // The canonical path of a "file://" URI, refused ("data shard is not
  // inside this node's dataset root") unless it lies inside the canonical
  // root, compared whole component by whole component.
  std::expected<std::filesystem::path, std::string> resolve(std::string_view uri) const;
};

// The seed of a predictable-stream query (the text after
// "synthetic://predictable?"): the last "seed=" part wins; 0 without one.
std::expected<uint64_t, std::string> predictable_query_seed(std::string_view query);

// Logs a reader that failed to open; the caller sees only the uniform text.
std::string opening_failed(std::string_view what, const std::filesystem::path& path,
                           const std::string& error);

struct SkipReport {
  uint64_t train_draws = 0;
  uint64_t val_draws = 0;
  uint64_t skip_ms = 0;
};

class DatasetCtx {
 public:
  // Nothing when the assignment gives the stage no corpus.
  static std::expected<std::optional<DatasetCtx>, std::string> open(const MeshAssign& assign,
                                                                    const DatasetRoot& root);
  // open(), then a skip of start_step * grad_accum training batches (and the
  // validation passes of the earlier steps) on `ex`, unless the stage is a
  // Middle one or there is nothing to skip.
  static std::expected<std::optional<DatasetCtx>, std::string> open_for_tenure(
      const MeshAssign& assign, const DatasetRoot& root, StageKind kind, asio::any_io_executor ex);

  DatasetCtx(DatasetCtx&&) noexcept;
  DatasetCtx& operator=(DatasetCtx&&) noexcept;
  ~DatasetCtx();

  // Waits for the skip and puts its readers back (logging the counts);
  // nothing to do without one.
  asio::awaitable<std::expected<std::optional<SkipReport>, std::string>> join_skip(
      const MeshAssign& assign, uint32_t stage);
  bool skip_pending() const { return pending_ != nullptr; }

  // The next training batch: a replayed one first, else the reader's.
  std::expected<Microbatch, std::string> next();
  // The next validation batch; nothing when the tenure has no validation corpus.
  std::expected<std::optional<Microbatch>, std::string> next_val();

  // Replay: while present, every batch handed out is recorded; restart()
  // queues the recorded batches again in their first order.
  std::optional<std::vector<std::pair<bool, Microbatch>>> recording;
  void restart();

  bool has_val() const { return has_val_; }
  uint64_t tokens_per_batch() const { return tokens_per_batch_; }
  float read_secs() const { return read_secs_; }

  struct SkipState;

 private:
  DatasetCtx() = default;
  std::deque<Microbatch> queued_[2];
  std::unique_ptr<DatasetReader> train_;
  std::unique_ptr<DatasetReader> val_;
  std::shared_ptr<SkipState> pending_;
  uint64_t tokens_per_batch_ = 0;
  float read_secs_ = 0;
  bool has_val_ = false;
};

}  // namespace quorvane::node
