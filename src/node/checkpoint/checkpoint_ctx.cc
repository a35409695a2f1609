#include "node/checkpoint/checkpoint_ctx.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "crypto/box.h"
#include "crypto/hash.h"
#include "crypto/random_bytes.h"
#include "crypto/sealed_shard.h"
#include "node/checkpoint/artifact_cache.h"
#include "node/checkpoint/events.h"
#include "node/checkpoint/file_locks.h"
#include "store/blocking.h"
#include "store/local_disk_store.h"
#include "store/object_key.h"

namespace quorvane::node::checkpoint {
namespace fs = std::filesystem;
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

CkptError io_error(int e, std::string context) {
  return CkptError(IoFailure{std::error_code(e, std::generic_category())}).wrap(std::move(context));
}

}  // namespace

// ---- Sealed ------------------------------------------------------------------

CkptResult<Sealed> Sealed::seal_in_place(std::span<const uint8_t, 32> key,
                                         std::string_view object_key, std::vector<uint8_t> plain) {
  crypto::ShardNonce nonce = crypto::random_bytes<crypto::kShardNonceLen>();
  std::vector<uint8_t> header(crypto::kShardHeaderLen);
  auto tag = crypto::seal_parts(key, bytes_of(object_key), nonce,
                                std::span<uint8_t, crypto::kShardHeaderLen>(header), plain);
  if (!tag) return fail(tag.error());
  Sealed s;
  s.parts.push_back(std::move(header));
  s.parts.push_back(std::move(plain));
  s.parts.emplace_back(tag->begin(), tag->end());
  return s;
}

ObjectDigest Sealed::digest() const {
  std::vector<crypto::Bytes> spans;
  spans.reserve(parts.size());
  for (const auto& p : parts) spans.emplace_back(p);
  return ObjectDigest::from_bytes(crypto::sha256_parts(std::span<const crypto::Bytes>(spans)));
}

uint64_t Sealed::total() const {
  uint64_t n = 0;
  for (const auto& p : parts) n += p.size();
  return n;
}

// ---- contexts -------------------------------------------------------------------

CkptResult<CheckpointCtx> checkpoint_ctx_of(const protocol::MeshAssign& assign, crypto::Dek dek,
                                            std::string object_root,
                                            std::optional<CoordinatorTx> coordinator,
                                            bool allow_plaintext, bool use_artifact_cache,
                                            boost::asio::any_io_executor blocking) {
  // On any failure `dek` and `coordinator` go out of scope here: the key is
  // wiped and the sender released.
  std::optional<std::string> url;
  std::optional<std::string> token;
  if (assign.checkpoint.gateway_url) {
    url = assign.checkpoint.gateway_url;
    token = assign.checkpoint.gateway_token;
  } else if (const char* env = std::getenv("QUORVANE_CHECKPOINT_GATEWAY_URL")) {
    if (!valid_utf8(env)) return fail_text("checkpoint gateway URL must be valid UTF-8");
    std::string v(env);
    if (v.find_first_not_of(" \t\r\n") != std::string::npos) url = v;
  }
  std::shared_ptr<store::HttpStore> gateway;
  if (url) {
    auto s = store::HttpStore::create(*url, blocking);
    if (!s) return fail(CkptError(s.error()).wrap("configure checkpoint gateway"));
    auto t = std::move(*s).with_token(token);
    if (!t) return fail(CkptError(t.error()).wrap("configure checkpoint gateway token"));
    gateway = std::make_shared<store::HttpStore>(std::move(*t));
  }
  return CheckpointCtx{assign.checkpoint,        std::move(object_root), qvaf_cache_dir(),
                       std::move(gateway),       std::move(dek),         std::move(coordinator),
                       assign.stage.layer_range, allow_plaintext,        use_artifact_cache,
                       std::move(blocking)};
}

CkptResult<std::optional<CheckpointCtx>> serving_checkpoint_ctx(
    const protocol::MeshAssign& assign, const crypto::Keypair& node_key,
    std::optional<CoordinatorTx> coordinator, bool allow_plaintext, bool use_artifact_cache,
    boost::asio::any_io_executor blocking) {
  if (!assign.checkpoint.store_uri_prefix) return std::optional<CheckpointCtx>();
  const auto* sub = std::get_if<protocol::ShardKeySubmitter>(&assign.shard_key);
  if (sub && sub->wrapped_key.empty()) return std::optional<CheckpointCtx>();
  std::string prefix = *assign.checkpoint.store_uri_prefix;
  if (!sub) return fail_text("serving source refused: the job key is not wrapped to this node");
  auto plain = crypto::open(node_key, sub->sender_pubkey, sub->nonce, sub->wrapped_key);
  if (!plain) return fail(CkptError(plain.error()).wrap("unwrap DEK"));
  if (plain->size() != crypto::Dek::kLen)
    return fail(CkptError(crypto::CryptoError::open()).wrap("unwrap DEK"));
  auto dek = crypto::Dek::from_bytes(std::span<const uint8_t, 32>(plain->data(), 32));
  std::fill(plain->begin(), plain->end(), 0);
  auto ctx = checkpoint_ctx_of(assign, std::move(dek), std::move(prefix), std::move(coordinator),
                               allow_plaintext, use_artifact_cache, std::move(blocking));
  if (!ctx) return fail(ctx.error());
  return std::optional<CheckpointCtx>(std::move(*ctx));
}

std::string checkpoint_key(const protocol::JobId& job, std::string_view name, uint64_t version,
                           uint32_t stage_index, uint32_t replica_index, bool adapter) {
  return store::named_shard_uri(job.to_string(), adapter, name, version, stage_index,
                                replica_index);
}

// ---- writes -----------------------------------------------------------------------

boost::asio::awaitable<CkptResult<ObjectDigest>> CheckpointCtx::put_sealed(
    Sealed sealed, std::string uri, WriteObserver observer, protocol::JobId job_id,
    uint32_t stage_index, uint32_t replica_index, std::optional<ObjectDigest> sibling) const {
  auto digest_fn = [&sealed] { return sealed.digest(); };
  auto digest = co_await store::run_blocking(blocking, digest_fn);
  if (!digest)
    co_return fail_text(
        fmt::format("digest {}: {}", uri, store::blocking_end_text(digest.error())));
  uint64_t total = sealed.total();
  if (observer) observer(ProgressPut{total});
  store::StoreResult<void> stored;
  if (gateway) {
    stored = co_await gateway->put_owned(uri, std::move(sealed.parts));
  } else {
    std::vector<uint8_t> one;
    if (sealed.parts.size() == 1) {
      one = std::move(sealed.parts[0]);
    } else {
      one.reserve(total);
      for (auto& p : sealed.parts) one.insert(one.end(), p.begin(), p.end());
    }
    sealed.parts.clear();
    store::LocalDiskStore local(store_uri_prefix, blocking);
    stored = co_await local.put(uri, one);
  }
  if (observer) observer(ProgressReturned{});
  if (!stored) co_return fail(CkptError(stored.error()).wrap(fmt::format("put {}", uri)));
  if (coordinator) {
    protocol::ObjectWritten receipt{job_id,  stage_index, replica_index, uri,
                                    *digest, total,       sibling};
    auto sent = coordinator->send(protocol::TrainMsg(protocol::msg::ObjectWritten{receipt}));
    if (!sent) {
      emit(Level::kWarn, "write receipt not sent: coordinator channel closed", {{"uri", uri}});
      co_return fail(CkptError::text("write receipt not sent: coordinator channel closed")
                         .wrap(fmt::format("put {}", uri)));
    }
  }
  co_return *digest;
}

// ---- digests ----------------------------------------------------------------------

CkptResult<ObjectDigest> recorded_digest(const protocol::ShardObject& obj, std::string_view kind) {
  if (!obj.expected) return fail(DigestRefused::missing(obj.uri, kind));
  if (obj.expected->bytes == std::array<uint8_t, 32>{})
    return fail(DigestRefused::placeholder(obj.uri, kind));
  return *obj.expected;
}

CkptResult<void> verify_digest(std::string_view uri, std::string_view kind,
                               const ObjectDigest& expected, const ObjectDigest& found) {
  if (expected == found) return {};
  return fail(DigestRefused::mismatch(std::string(uri), kind, expected, found));
}

// ---- reads ------------------------------------------------------------------------

CkptResult<std::vector<uint8_t>> read_sealed_file(const fs::path& path, std::string_view uri,
                                                  std::string_view kind,
                                                  const std::shared_ptr<ReadSizedHook>& hook) {
  std::string get_ctx = fmt::format("{} get {}", kind, uri);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT)
      return fail(CkptError(store::StoreError::not_found(std::string(uri))).wrap(get_ctx));
    return fail(io_error(errno, get_ctx));
  }
  struct stat st {};
  if (hook && ::fstat(fd.get(), &st) == 0) hook->offer(static_cast<uint64_t>(st.st_size));
  auto head = read_head(fd.get(), uri);
  if (!head) return fail(head.error());
  if (auto ok = check_declared_format(uri, ObjectFormat::kSealed, *head); !ok)
    return fail(ok.error());
  if (::lseek(fd.get(), 0, SEEK_SET) != 0)
    return fail(io_error(errno, fmt::format("seek {} {}", kind, uri)));
  // Read straight into a buffer of the file's size; grow only if the file
  // grew meanwhile.
  std::vector<uint8_t> out;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  std::vector<uint8_t> probe;
  while (true) {
    bool full = got == out.size();
    if (full) probe.resize(1 << 16);
    uint8_t* dst = full ? probe.data() : out.data() + got;
    size_t room = full ? probe.size() : out.size() - got;
    ssize_t n = ::read(fd.get(), dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno, fmt::format("read {} {}", kind, uri)));
    }
    if (n == 0) break;
    if (full) out.insert(out.end(), probe.begin(), probe.begin() + n);
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

boost::asio::awaitable<CkptResult<SealedRead>> read_sealed(ObjectDigest expected, std::string kind,
                                                           std::shared_ptr<ReadSizedHook> hook,
                                                           const CheckpointCtx& ctx,
                                                           protocol::ShardObject obj,
                                                           bool in_memory) {
  const std::string& uri = obj.uri;
  if (obj.format != ObjectFormat::kSealed)
    co_return fail(UnsupportedObjectFormat{uri, kind, obj.format});
  std::vector<uint8_t> sealed;
  std::string get_ctx = fmt::format("{} get {}", kind, uri);
  if (!ctx.gateway) {
    if (auto ok = store::screen_uri(uri); !ok) co_return fail(CkptError(ok.error()).wrap(get_ctx));
    fs::path path = fs::path(ctx.store_uri_prefix) / uri;
    auto read_fn = [&] { return read_sealed_file(path, uri, kind, hook); };
    auto got = co_await store::run_blocking(ctx.blocking, read_fn);
    if (!got)
      co_return fail_text(
          fmt::format("read {} {}: {}", kind, uri, store::blocking_end_text(got.error())));
    if (!*got) co_return fail(got->error());
    sealed = std::move(**got);
  } else if (in_memory) {
    auto got = co_await ctx.gateway->get(uri);
    if (!got) co_return fail(CkptError(got.error()).wrap(get_ctx));
    auto head = std::span<const uint8_t>(*got).first(std::min<size_t>(4, got->size()));
    if (auto ok = check_declared_format(uri, ObjectFormat::kSealed, head); !ok)
      co_return fail(ok.error());
    if (hook) hook->offer(got->size());
    sealed = std::move(*got);
  } else {
    auto staged = StagedShard::create(ctx.cache_dir, uri);
    if (!staged) co_return fail(staged.error());
    store::TeeWriter discard = [](std::span<const uint8_t>) {};
    std::shared_ptr<ReadSizedHook> no_hook;
    auto fetched = co_await staged->fetch_with(*ctx.gateway, uri, discard, no_hook);
    if (!fetched) co_return fail(fetched.error());
    downgrade(staged->fd());
    fs::path path = staged->path();
    auto read_fn = [&] { return read_sealed_file(path, uri, kind, hook); };
    auto got = co_await store::run_blocking(ctx.blocking, read_fn);
    if (!got)
      co_return fail_text(
          fmt::format("read {} {}: {}", kind, uri, store::blocking_end_text(got.error())));
    if (!*got) co_return fail(got->error());
    sealed = std::move(**got);
  }
  auto hash_fn = [&sealed] { return ObjectDigest::from_bytes(crypto::sha256(sealed)); };
  auto found = co_await store::run_blocking(ctx.blocking, hash_fn);
  if (!found)
    co_return fail_text(
        fmt::format("digest {} {}: {}", kind, uri, store::blocking_end_text(found.error())));
  if (auto ok = verify_digest(uri, kind, expected, *found); !ok) co_return fail(ok.error());
  auto plain = crypto::open_shard(ctx.dek.bytes(), bytes_of(uri), sealed);
  if (!plain) co_return fail(CkptError(plain.error()).wrap(fmt::format("{} open {}", kind, uri)));
  co_return SealedRead{std::move(*plain), sealed.size()};
}

}  // namespace quorvane::node::checkpoint
