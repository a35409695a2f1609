#include "node/checkpoint/serving_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/artifact/artifact_reader.h"
#include "backend/artifact/artifact_writer.h"
#include "node/checkpoint/events.h"
#include "store/object_key.h"

namespace quorvane::node::checkpoint {
namespace fs = std::filesystem;
namespace art = backend::artifact;
namespace {

CkptError io_error(int e, std::string context) {
  return CkptError(IoFailure{std::error_code(e, std::generic_category())}).wrap(std::move(context));
}

// The partial file through an 8 KiB write buffer.
struct BufferedFdSink {
  int fd = -1;
  std::vector<uint8_t> buf;

  std::expected<void, std::error_code> write_all(std::span<const uint8_t> b) {
    if (buf.size() + b.size() <= 8192) {
      buf.insert(buf.end(), b.begin(), b.end());
      return {};
    }
    if (auto r = flush(); !r) return r;
    if (b.size() < 8192) {
      buf.assign(b.begin(), b.end());
      return {};
    }
    return raw(b);
  }
  std::expected<void, std::error_code> flush() {
    auto r = raw(buf);
    buf.clear();
    return r;
  }
  std::expected<void, std::error_code> raw(std::span<const uint8_t> b) {
    while (!b.empty()) {
      ssize_t n = ::write(fd, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
      b = b.subspan(static_cast<size_t>(n));
    }
    return {};
  }
};

CkptResult<void> load_blocks(backend::Stage& stage, std::vector<backend::BlockParams> blocks) {
  if (auto r = stage.load_named_params(std::move(blocks)); !r)
    return fail(CkptError(r.error()).wrap("load_named_params"));
  return {};
}

CkptResult<void> serve_from(backend::Stage& stage, const fs::path& path) {
  auto a = art::Artifact::open(path);
  if (!a) return fail(CkptError(a.error()).wrap("open qvaf cache"));
  auto blocks = a->to_blocks();
  if (!blocks) return fail(CkptError(blocks.error()).wrap("qvaf cache to_blocks"));
  return load_blocks(stage, std::move(*blocks));
}

}  // namespace

CkptResult<bool> try_serving_cache(backend::Stage& stage, const CheckpointCtx& ctx, bool serving,
                                   const EntryKey& key) {
  if (!serving || !ctx.use_artifact_cache) return false;
  // Entries are trusted only because nobody but this user can put them here.
  if (auto ok = ensure_private_dir(ctx.cache_dir, "qvaf cache"); !ok) return fail(ok.error());
  purge_unverified_cache(ctx.cache_dir);
  sweep_staging(ctx.cache_dir);
  auto path = qvaf_cache_path(ctx.cache_dir, key);
  if (!path) return fail(path.error());
  UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  bool locked = false;
  if (file.get() >= 0) {
    bool unsupported = false;
    if (!try_lock(file.get(), false, &unsupported)) return false;
    if (unsupported)
      file = UniqueFd();
    else
      locked = true;
  }
  auto opened = art::Artifact::open_typed(*path);
  if (!opened) {
    file = UniqueFd();
    locked = false;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return false;
    auto h = holder(*path);
    if (std::holds_alternative<Busy>(h)) return false;
    emit(Level::kWarn, "removing an QVAF cache entry that does not open, to re-derive it",
         {{"error", opened.error().into_error().message()}});
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      return fail(io_error(e, fmt::format("remove qvaf cache {} that does not open ({})",
                                          path->string(), opened.error().into_error().message())));
    }
    return false;
  }
  if (locked && !names(*path, file.get())) return false;
  auto blocks = opened->to_blocks();
  if (!blocks) return fail(CkptError(blocks.error()).wrap("qvaf cache to_blocks"));
  if (auto r = load_blocks(stage, std::move(*blocks)); !r) return fail(r.error());
  if (locked) keep_while_leased(key, std::move(file));
  return true;
}

CkptResult<void> cache_and_serve(backend::Stage& stage, const CheckpointCtx& ctx,
                                 const EntryKey& key, std::vector<backend::BlockParams> blocks) {
  auto path = qvaf_cache_path(ctx.cache_dir, key);
  if (!path) return fail(path.error());
  if (auto ok = ensure_private_dir(ctx.cache_dir, "qvaf cache"); !ok) return fail(ok.error());
  fs::path dir = path->parent_path();
  if (auto ok = ensure_private_dir(dir, "qvaf cache"); !ok) return fail(ok.error());
  prune_qvaf_cache(dir, key);
  fs::path partial_path = *path;
  partial_path.replace_extension("partial");
  // Never truncate before holding the lock: another writer may be filling
  // this very file.
  UniqueFd file(::open(partial_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0)
    return fail(io_error(errno, fmt::format("create qvaf cache {}", partial_path.string())));
  bool unsupported = false;
  if (!try_lock(file.get(), true, &unsupported) ||
      (!unsupported && !names(partial_path, file.get()))) {
    // Another writer holds (or just committed) this entry: serve the decoded
    // blocks as they are and leave its file alone.
    return load_blocks(stage, std::move(blocks));
  }
  PartialEntry partial(partial_path);
  if (::ftruncate(file.get(), 0) != 0)
    return fail(io_error(errno, fmt::format("create qvaf cache {}", partial_path.string())));
  if (::fchmod(file.get(), 0600) != 0)
    return fail(io_error(errno, fmt::format("chmod qvaf cache {}", partial_path.string())));
  {
    auto w = art::ArtifactWriter<BufferedFdSink>::begin(BufferedFdSink{file.get(), {}}, "{}");
    if (!w) return fail(CkptError(w.error()).wrap("write qvaf cache"));
    for (size_t b = 0; b < blocks.size(); ++b) {
      for (const auto& t : blocks[b].tensors) {
        auto spec = art::TensorSpec::of(static_cast<uint32_t>(b), t);
        auto bytes = art::artifact_bytes(t.payload);
        if (auto r = w->write_tensor(spec, bytes.bytes()); !r)
          return fail(CkptError(r.error()).wrap("write qvaf cache"));
      }
    }
    auto done = std::move(*w).finish(static_cast<uint32_t>(blocks.size()));
    if (!done) return fail(CkptError(done.error()).wrap("write qvaf cache"));
    if (auto r = done->first.flush(); !r)
      return fail(CkptError(IoFailure{r.error()})
                      .wrap(fmt::format("flush qvaf cache {}", partial_path.string())));
  }
  // Commit while still holding the exclusive lock, then share it: a second
  // writer that took the partial file in the gap between releasing and
  // re-taking would otherwise truncate this finished entry.
  if (auto r = partial.commit(*path); !r) return fail(r.error());
  if (!unsupported) downgrade(file.get());
  blocks.clear();
  blocks.shrink_to_fit();
  if (auto r = serve_from(stage, *path); !r) return r;
  keep_while_leased(key, std::move(file));
  return {};
}

CkptResult<void> restore_plaintext_artifact(backend::Stage& stage, const CheckpointCtx& ctx,
                                            std::string_view uri, const ObjectDigest& recorded) {
  if (!ctx.allow_plaintext)
    return fail(PlaintextRefused{PlaintextRefused::Kind::kNotOptedIn, std::string(uri)});
  if (ctx.gateway)
    return fail(PlaintextRefused{PlaintextRefused::Kind::kRemoteStore, std::string(uri)});
  if (auto ok = store::screen_uri(uri); !ok) return fail(ok.error());
  fs::path path = fs::path(ctx.store_uri_prefix) / uri;
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(io_error(errno, fmt::format("open artifact for {}", uri)));
    auto head = read_head(fd.get(), uri);
    if (!head) return fail(head.error());
    if (auto ok = check_declared_format(uri, ObjectFormat::kPlaintextArtifact, *head); !ok)
      return fail(ok.error());
  }
  auto a = art::Artifact::open_typed(path);
  if (!a) return fail(CkptError(a.error().into_error()).wrap("artifact open"));
  auto bytes = a->bytes();
  ObjectDigest content;
  std::memcpy(content.bytes.data(), bytes.data() + bytes.size() - 32, 32);
  if (auto ok = verify_digest(uri, kKindPlaintextArtifact, recorded, content); !ok)
    return fail(ok.error());
  auto blocks = a->to_blocks();
  if (!blocks) return fail(CkptError(blocks.error()).wrap("artifact to_blocks"));
  if (auto r = load_blocks(stage, std::move(*blocks)); !r) return r;
  emit(Level::kInfo, "weights restored from mmap artifact (zero-copy)",
       {{"uri", std::string(uri)}});
  return {};
}

bool is_fresh_import(const protocol::MeshAssign& assign, const protocol::ShardObject& obj) {
  return assign.epoch == 0 && obj.format == ObjectFormat::kSealedStream &&
         obj.uri == store::import_shard_uri(assign.job_id.to_string(), assign.stage.stage_index,
                                            assign.stage.replica_index);
}

}  // namespace quorvane::node::checkpoint
