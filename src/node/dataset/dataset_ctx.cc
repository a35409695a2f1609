#include "node/dataset/dataset_ctx.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>

#include "home/home.h"
#include "models/arch_spec.h"
#include "node/dataplane/dataplane_log.h"
#include "node/transport/wake_signal.h"

namespace quorvane::node {

namespace fs = std::filesystem;
using protocol::kPredictablePrefix;

DatasetRoot DatasetRoot::default_root() { return DatasetRoot{home::home() / "datasets"}; }

namespace {

bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::expected<fs::path, std::string> DatasetRoot::resolve(std::string_view uri) const {
  constexpr std::string_view kFile = "file://";
  const std::string kOutside = "data shard is not inside this node's dataset root";
  if (uri.size() < kFile.size() || !uri.starts_with(kFile)) {
    return std::unexpected("data shard URI is not node-local");
  }
  const std::string named(uri.substr(kFile.size()));
  std::error_code ec;
  fs::path root_c, path_c;
  if (named.find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    root_c = fs::canonical(path, ec);
    if (!ec) path_c = fs::canonical(fs::path(named), ec);
  }
  if (ec) {
    dataplane_log().warn(
        "could not resolve a data shard against the dataset root named={} root={} error={}",
        named.substr(0, 256), path.string(), ec.message());
    return std::unexpected(kOutside);
  }
  if (!within(path_c, root_c)) {
    dataplane_log().warn("refused a data shard outside the dataset root path={} root={}",
                         path_c.string(), root_c.string());
    return std::unexpected(kOutside);
  }
  return path_c;
}

std::expected<uint64_t, std::string> predictable_query_seed(std::string_view query) {
  uint64_t seed = 0;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view part = query.substr(start, amp - start);
    start = amp + 1;
    if (part.size() < 5 || !part.starts_with("seed=")) continue;
    std::string_view v = part.substr(5);
    const std::string_view raw = v;
    auto refuse = [&](std::string_view reason) {
      return std::unexpected("synthetic://predictable seed=" + quoted(raw) +
                             " is not a u64: " + std::string(reason));
    };
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (raw.empty()) return refuse("cannot parse integer from empty string");
    if (v.empty()) return refuse("invalid digit found in string");
    for (char c : v) {
      if (c < '0' || c > '9') return refuse("invalid digit found in string");
    }
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc::result_out_of_range)
      return refuse("number too large to fit in target type");
    seed = n;
  }
  return seed;
}

std::string opening_failed(std::string_view what, const fs::path& path, const std::string& error) {
  dataplane_log().warn("failed to open an assigned data shard what={} path={} error={}", what,
                       path.string(), error);
  return "the assigned training corpus could not be opened";
}

struct DatasetCtx::SkipState {
  WakeSignal wake;
  std::mutex mu;
  bool done = false;
  std::optional<std::pair<std::unique_ptr<DatasetReader>, std::unique_ptr<DatasetReader>>> readers;
  std::optional<DatasetError> error;
  SkipReport report;
};

DatasetCtx::DatasetCtx(DatasetCtx&&) noexcept = default;
DatasetCtx& DatasetCtx::operator=(DatasetCtx&&) noexcept = default;
DatasetCtx::~DatasetCtx() = default;

namespace {

using Reader = std::unique_ptr<DatasetReader>;

std::expected<Reader, std::string> open_file_reader(const fs::path& path,
                                                    const protocol::DataCorpus& c, uint32_t vocab,
                                                    uint32_t replica, uint32_t replicas, bool val) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    auto r = MultiShardReader::open_dir(path, c.batch, c.seq_len, vocab, replica, replicas);
    if (!r)
      return std::unexpected(
          opening_failed(val ? "fineweb_val_dir" : "fineweb_shard_dir", path, r.error().message()));
    return Reader(std::move(*r));
  }
  auto r =
      FineWebShard::open_replica_inner(path, c.batch, c.seq_len, vocab, replica, replicas, true);
  if (!r)
    return std::unexpected(
        opening_failed(val ? "fineweb_val_shard" : "fineweb_shard", path, r.error().message()));
  return Reader(std::move(*r));
}

}  // namespace

std::expected<std::optional<DatasetCtx>, std::string> DatasetCtx::open(const MeshAssign& assign,
                                                                       const DatasetRoot& root) {
  const auto* corpus = std::get_if<protocol::DataCorpus>(&assign.data);
  if (!assign.model.arch_spec_json || !corpus) return std::optional<DatasetCtx>{};
  if (auto held = assign.data.assert_val_corpus_held_out(); !held) {
    return std::unexpected("validation corpus is not held out: " + held.error().message());
  }
  auto arch = models::ArchSpec::from_json(*assign.model.arch_spec_json);
  if (!arch) return std::unexpected("arch_spec_json parse: " + arch.error().message());
  const uint32_t vocab = arch->vocab_size;
  const auto& c = *corpus;
  const bool predictable = c.shard_uri.size() >= kPredictablePrefix.size() &&
                           c.shard_uri.starts_with(kPredictablePrefix);

  DatasetCtx ctx;
  std::optional<uint64_t> train_seed;
  std::optional<fs::path> train_path;
  if (predictable) {
    auto seed =
        predictable_query_seed(std::string_view(c.shard_uri).substr(kPredictablePrefix.size()));
    if (!seed) return std::unexpected(seed.error());
    auto r = Predictable::create(*seed, c.batch, c.seq_len, vocab);
    if (!r) return std::unexpected("predictable stream: " + r.error().message());
    ctx.train_ = std::move(*r);
    train_seed = *seed;
  } else if (c.shard_uri.starts_with("file://")) {
    auto path = root.resolve(c.shard_uri);
    if (!path) return std::unexpected(path.error());
    auto r = open_file_reader(*path, c, vocab, assign.stage.replica_index,
                              assign.stage.num_replicas, false);
    if (!r) return std::unexpected(r.error());
    ctx.train_ = std::move(*r);
    train_path = *path;
  } else {
    return std::unexpected("unknown shard_uri scheme for GPT-2 path: " + c.shard_uri);
  }

  if (!c.val_shard_uri) {
    if (train_seed) {
      auto r = Predictable::create(*train_seed ^ 0x56414C5F53454544ull, c.batch, c.seq_len, vocab);
      if (!r) return std::unexpected("predictable val stream: " + r.error().message());
      ctx.val_ = std::move(*r);
    }
  } else if (c.val_shard_uri->starts_with(kPredictablePrefix)) {
    auto seed = predictable_query_seed(
        std::string_view(*c.val_shard_uri).substr(kPredictablePrefix.size()));
    if (!seed) return std::unexpected(seed.error());
    auto r = Predictable::create(*seed, c.batch, c.seq_len, vocab);
    if (!r) return std::unexpected("predictable val stream: " + r.error().message());
    ctx.val_ = std::move(*r);
  } else if (c.val_shard_uri->starts_with("file://")) {
    auto path = root.resolve(*c.val_shard_uri);
    if (!path) return std::unexpected(path.error());
    if (train_path && *train_path == *path) {
      return std::unexpected(
          "validation corpus is not held out: the declared validation shard resolves to the "
          "training shard");
    }
    auto r = open_file_reader(*path, c, vocab, 0, 1, true);
    if (!r) return std::unexpected(r.error());
    ctx.val_ = std::move(*r);
  } else {
    return std::unexpected("unknown val_shard_uri scheme: " + *c.val_shard_uri);
  }
  ctx.tokens_per_batch_ = uint64_t{c.batch} * c.seq_len;
  ctx.has_val_ = ctx.val_ != nullptr;
  return std::optional<DatasetCtx>(std::move(ctx));
}

std::expected<std::optional<DatasetCtx>, std::string> DatasetCtx::open_for_tenure(
    const MeshAssign& assign, const DatasetRoot& root, StageKind kind, asio::any_io_executor ex) {
  auto opened = open(assign, root);
  if (!opened || !*opened) return opened;
  DatasetCtx& ctx = **opened;
  if (kind == StageKind::kMiddle) return opened;
  const uint64_t accum = assign.optimizer.grad_accum == 0 ? 1 : assign.optimizer.grad_accum;
  uint64_t train_skip = 0;
  if (__builtin_mul_overflow(assign.start_step, accum, &train_skip)) {
    return std::unexpected("start_step " + std::to_string(assign.start_step) + " × grad_accum " +
                           std::to_string(accum) + " overflows the reader skip");
  }
  const uint64_t eval_every = assign.schedule.eval_every;
  const uint64_t val_skip =
      eval_every != 0 && ctx.val_ ? (assign.start_step + eval_every - 1) / eval_every : 0;
  if (train_skip == 0 && val_skip == 0) return opened;
  if (!ctx.train_) return std::unexpected("dataset skip started twice");

  auto state = std::make_shared<SkipState>();
  ctx.pending_ = state;
  asio::co_spawn(
      ex,
      [state, train = std::move(ctx.train_), val = std::move(ctx.val_), train_skip,
       val_skip]() mutable -> asio::awaitable<void> {
        // Marks the end even when the task is torn down before it finishes.
        struct Finish {
          std::shared_ptr<SkipState> s;
          ~Finish() {
            {
              std::lock_guard g(s->mu);
              s->done = true;
            }
            s->wake.wake_all();
          }
        } finish{state};
        const auto started = std::chrono::steady_clock::now();
        auto draw = [&](DatasetReader& r,
                        uint64_t n) -> asio::awaitable<std::optional<DatasetError>> {
          for (uint64_t i = 1; i <= n; ++i) {
            if (auto mb = r.next(); !mb) co_return mb.error();
            if (i % 12 == 0)
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          }
          co_return std::nullopt;
        };
        std::optional<DatasetError> err = co_await draw(*train, train_skip);
        if (!err && val) err = co_await draw(*val, val_skip);
        std::lock_guard g(state->mu);
        if (err) {
          state->error = std::move(err);
          co_return;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        state->report = SkipReport{train_skip, val ? val_skip : 0,
                                   static_cast<uint64_t>(std::max<int64_t>(ms, 0))};
        state->readers.emplace(std::move(train), std::move(val));
      },
      asio::detached);
  return opened;
}

asio::awaitable<std::expected<std::optional<SkipReport>, std::string>> DatasetCtx::join_skip(
    const MeshAssign& assign, uint32_t stage) {
  if (!pending_) co_return std::optional<SkipReport>{};
  const auto started = std::chrono::steady_clock::now();
  auto state = std::move(pending_);
  for (;;) {
    const uint64_t seen = state->wake.arm();
    {
      std::lock_guard g(state->mu);
      if (state->done) break;
    }
    co_await state->wake.wait(seen);
  }
  std::lock_guard g(state->mu);
  if (state->error) co_return std::unexpected("dataset next: " + state->error->message());
  if (!state->readers)
    co_return std::unexpected("dataset skip ended without handing its readers back");
  train_ = std::move(state->readers->first);
  val_ = std::move(state->readers->second);
  const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  dataplane_log().info(
      "tenure readers skipped to their start step job={} epoch={} stage={} train_draws={} "
      "val_draws={} skip_ms={} join_wait_ms={}",
      assign.job_id.to_string(), assign.epoch, stage, state->report.train_draws,
      state->report.val_draws, state->report.skip_ms, wait_ms);
  co_return std::optional<SkipReport>(state->report);
}

std::expected<Microbatch, std::string> DatasetCtx::next() {
  const auto started = std::chrono::steady_clock::now();
  auto account = [&] {
    read_secs_ += std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
  };
  Microbatch mb;
  if (!queued_[0].empty()) {
    mb = std::move(queued_[0].front());
    queued_[0].pop_front();
  } else if (!train_) {
    account();
    return std::unexpected("dataset read before its skip was joined");
  } else {
    auto r = train_->next();
    if (!r) {
      account();
      return std::unexpected("dataset next: " + r.error().message());
    }
    mb = std::move(*r);
  }
  account();
  if (recording) recording->emplace_back(false, mb);
  return mb;
}

std::expected<std::optional<Microbatch>, std::string> DatasetCtx::next_val() {
  Microbatch mb;
  if (!queued_[1].empty()) {
    mb = std::move(queued_[1].front());
    queued_[1].pop_front();
  } else if (!val_) {
    if (has_val_) return std::unexpected("dataset read before its skip was joined");
    return std::optional<Microbatch>{};
  } else {
    auto r = val_->next();
    if (!r) return std::unexpected("val dataset next: " + r.error().message());
    mb = std::move(*r);
  }
  if (recording) recording->emplace_back(true, mb);
  return std::optional<Microbatch>(std::move(mb));
}

void DatasetCtx::restart() {
  if (!recording) return;
  for (auto it = recording->rbegin(); it != recording->rend(); ++it) {
    queued_[it->first ? 1 : 0].push_front(std::move(it->second));
  }
  recording->clear();
}

}  // namespace quorvane::node
