#include "node/checkpoint/stream_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/formats/shard_stream.h"
#include "crypto/hash.h"
#include "node/checkpoint/artifact_cache.h"
#include "node/checkpoint/events.h"
#include "node/checkpoint/serving_cache.h"
#include "store/blocking.h"
#include "store/object_key.h"

namespace quorvane::node::checkpoint {
namespace fs = std::filesystem;
namespace {

CkptError io_error(int e, std::string context) {
  return CkptError(IoFailure{std::error_code(e, std::generic_category())}).wrap(std::move(context));
}

// The file through an 8 KiB buffer, every byte read optionally hashed.
struct HashedFile {
  int fd = -1;
  crypto::Sha256* hasher = nullptr;
  std::vector<uint8_t> buf = std::vector<uint8_t>(8192);
  size_t pos = 0, len = 0;
  int error = 0;

  // Bytes copied into `out`, 0 at the end, -1 on a read error (`error` set).
  ssize_t read(std::span<uint8_t> out) {
    if (pos == len) {
      ssize_t n;
      do {
        n = ::read(fd, buf.data(), buf.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error = errno;
        return -1;
      }
      if (hasher) hasher->update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      pos = 0;
      len = static_cast<size_t>(n);
      if (n == 0) return 0;
    }
    size_t k = std::min(out.size(), len - pos);
    std::memcpy(out.data(), buf.data() + pos, k);
    pos += k;
    return static_cast<ssize_t>(k);
  }
};

}  // namespace

CkptResult<void> install_stream_blocks(backend::Stage& stage, const CheckpointCtx& ctx,
                                       bool serving, const ObjectDigest& digest,
                                       std::vector<backend::BlockParams> blocks) {
  if (serving && ctx.use_artifact_cache)
    return cache_and_serve(stage, ctx, digest.bytes, std::move(blocks));
  if (auto r = stage.load_named_params(std::move(blocks)); !r)
    return fail(CkptError(r.error()).wrap("load_named_params"));
  return {};
}

CkptResult<void> decode_stream_file(backend::Stage& stage, const CheckpointCtx& ctx,
                                    std::string_view uri, const fs::path& path, bool serving,
                                    const ObjectDigest& digest, bool verified) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(io_error(errno, fmt::format("open shard file for {}", uri)));
  crypto::Sha256 hasher;
  HashedFile file{fd.get(), verified ? nullptr : &hasher};
  Head head(4);
  size_t got = 0;
  while (got < 4) {
    ssize_t n = file.read(std::span<uint8_t>(head).subspan(got));
    if (n < 0) return fail(io_error(file.error, fmt::format("read shard head {}", uri)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  if (auto ok = check_declared_format(uri, ObjectFormat::kSealedStream, head); !ok)
    return fail(ok.error());
  auto cached = try_serving_cache(stage, ctx, serving, digest.bytes);
  if (!cached) return fail(cached.error());
  if (*cached) {
    emit(Level::kInfo, "weights restored from decrypted QVAF cache (zero-copy, decrypt-once)",
         {{"uri", std::string(uri)}});
    return {};
  }
  size_t head_pos = 0;
  backend::ReaderSource src([&](std::span<uint8_t> out) -> std::expected<size_t, std::string> {
    if (head_pos < head.size()) {
      size_t k = std::min(out.size(), head.size() - head_pos);
      std::memcpy(out.data(), head.data() + head_pos, k);
      head_pos += k;
      return k;
    }
    ssize_t n = file.read(out);
    if (n < 0)
      return std::unexpected(std::error_code(file.error, std::generic_category()).message());
    return static_cast<size_t>(n);
  });
  uint32_t start = ctx.layer_range.start;
  uint32_t end = std::max(ctx.layer_range.start, ctx.layer_range.end);
  auto blocks = backend::read_stream(src, uri, start, end, ctx.dek.bytes());
  if (!blocks) return fail(stream_error(uri, std::move(blocks.error())));
  if (!verified) {
    std::vector<uint8_t> rest(8192);
    while (true) {
      ssize_t n = file.read(rest);
      if (n < 0) return fail(io_error(file.error, fmt::format("read shard {}", uri)));
      if (n == 0) break;
    }
    auto found = ObjectDigest::from_bytes(hasher.finish());
    if (auto ok = verify_digest(uri, kKindWeightShard, digest, found); !ok) return fail(ok.error());
  }
  if (auto r = install_stream_blocks(stage, ctx, serving, digest, std::move(*blocks)); !r) return r;
  emit(Level::kInfo, "streamed weights shard restored from file (bounded)",
       {{"uri", std::string(uri)}, {"serving", serving ? "true" : "false"}});
  return {};
}

boost::asio::awaitable<CkptResult<void>> restore_stream(backend::Stage& stage,
                                                        const CheckpointCtx& ctx, std::string uri,
                                                        bool serving, ObjectDigest digest,
                                                        std::shared_ptr<ReadSizedHook> hook) {
  if (!ctx.gateway) {
    if (auto ok = store::screen_uri(uri); !ok) co_return fail(ok.error());
    fs::path path = fs::path(ctx.store_uri_prefix) / uri;
    struct stat st {};
    if (hook && ::stat(path.c_str(), &st) == 0) hook->offer(static_cast<uint64_t>(st.st_size));
    auto decode = [&] { return decode_stream_file(stage, ctx, uri, path, serving, digest, false); };
    auto r = co_await store::run_blocking(ctx.blocking, decode);
    if (!r)
      co_return fail_text(fmt::format("read {} {}: {}", kKindWeightShard, uri,
                                      store::blocking_end_text(r.error())));
    co_return std::move(*r);
  }
  if (serving && ctx.use_artifact_cache) {
    auto cached = try_serving_cache(stage, ctx, serving, digest.bytes);
    if (!cached) co_return fail(cached.error());
    if (*cached) {
      emit(Level::kInfo, "weights restored from decrypted QVAF cache (zero-copy, decrypt-once)",
           {{"uri", uri}});
      co_return CkptResult<void>{};
    }
  }
  auto staged = StagedShard::create(ctx.cache_dir, uri);
  if (!staged) co_return fail(staged.error());
  auto found = co_await staged->fetch_digested(*ctx.gateway, uri, hook);
  if (!found) co_return fail(found.error());
  if (auto ok = verify_digest(uri, kKindWeightShard, digest, *found); !ok)
    co_return fail(ok.error());
  downgrade(staged->fd());
  fs::path path = staged->path();
  auto decode = [&] { return decode_stream_file(stage, ctx, uri, path, serving, digest, true); };
  auto r = co_await store::run_blocking(ctx.blocking, decode);
  if (!r)
    co_return fail_text(
        fmt::format("read {} {}: {}", kKindWeightShard, uri, store::blocking_end_text(r.error())));
  co_return std::move(*r);
}

}  // namespace quorvane::node::checkpoint
