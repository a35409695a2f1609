// CheckpointCtx: one tenure's way to the object store. Every object a stage
// writes is sealed under the job's data key and bound to its own key
// ("OSHD", XChaCha20-Poly1305); every object it reads is checked against
// its recorded SHA-256 before a byte is decrypted. Writes send the
// coordinator an ObjectWritten receipt.
//
//   auto ctx = checkpoint_ctx_of(assign, dek, root, coordinator_tx, false, false, pool);
//   auto sealed = Sealed::seal_in_place(ctx->dek.bytes(), key, std::move(snapshot));
//   auto digest = co_await ctx->put_sealed(std::move(*sealed), key, observer, job, 0, 1, {});
//   auto back = co_await read_sealed(digest->bytes, kKindWeightShard, nullptr, *ctx, obj, true);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/dek.h"
#include "crypto/keypair.h"
#include "node/checkpoint/errors.h"
#include "node/checkpoint/object_format.h"
#include "node/transport/chan.h"
#include "protocol/checkpoint_policy.h"
#include "protocol/mesh_assign.h"
#include "protocol/train_msg.h"
#include "store/http_store.h"

namespace quorvane::node::checkpoint {

using CoordinatorTx = node::Sender<protocol::TrainMsg>;

// What a write reports to its observer: Seal (plaintext bytes about to be
// sealed), Put (sealed bytes about to be stored), Returned (the store call
// came back, whatever its outcome).
struct ProgressSeal {
  uint64_t bytes = 0;
};
struct ProgressPut {
  uint64_t bytes = 0;
};
struct ProgressReturned {};
using WriteProgress = std::variant<ProgressSeal, ProgressPut, ProgressReturned>;
using WriteObserver = std::function<void(const WriteProgress&)>;

// A sealed object as ordered byte parts; never flattened on the write path.
struct Sealed {
  std::vector<std::vector<uint8_t>> parts;

  // [30-byte header, `plain` encrypted in place, 16-byte tag].
  static CkptResult<Sealed> seal_in_place(std::span<const uint8_t, 32> key,
                                          std::string_view object_key, std::vector<uint8_t> plain);
  static Sealed whole(std::vector<uint8_t> sealed) {
    Sealed s;
    s.parts.push_back(std::move(sealed));
    return s;
  }
  // SHA-256 of all parts in order.
  ObjectDigest digest() const;
  uint64_t total() const;
};

struct CheckpointCtx {
  protocol::CheckpointPolicy policy;
  // The local object root when there is no gateway.
  std::string store_uri_prefix;
  std::filesystem::path cache_dir;
  std::shared_ptr<store::HttpStore> gateway;
  crypto::Dek dek;
  std::optional<CoordinatorTx> coordinator;
  protocol::U32Range layer_range;
  bool allow_plaintext = false;
  bool use_artifact_cache = false;
  // Where digests, file I/O and gateway transfers run.
  boost::asio::any_io_executor blocking;

  // Stores the object, then sends its receipt. The digest, or "put {uri}"
  // over the store error; a receipt that cannot be sent (coordinator channel
  // closed) fails the write too, since the coordinator never learns of it.
  boost::asio::awaitable<CkptResult<ObjectDigest>> put_sealed(
      Sealed sealed, std::string uri, WriteObserver observer, protocol::JobId job_id,
      uint32_t stage_index, uint32_t replica_index, std::optional<ObjectDigest> sibling) const;
};

// The context of a training tenure. The gateway is the policy's
// gateway_url (with its token) or else QUORVANE_CHECKPOINT_GATEWAY_URL (no
// token); without either, objects live under `object_root`.
CkptResult<CheckpointCtx> checkpoint_ctx_of(const protocol::MeshAssign& assign, crypto::Dek dek,
                                            std::string object_root,
                                            std::optional<CoordinatorTx> coordinator,
                                            bool allow_plaintext, bool use_artifact_cache,
                                            boost::asio::any_io_executor blocking);

// The context of a serving tenure: nothing without a store prefix or with an
// empty wrapped key; the job key unwrapped with the node's X25519 key.
CkptResult<std::optional<CheckpointCtx>> serving_checkpoint_ctx(
    const protocol::MeshAssign& assign, const crypto::Keypair& node_key,
    std::optional<CoordinatorTx> coordinator, bool allow_plaintext, bool use_artifact_cache,
    boost::asio::any_io_executor blocking);

// {job}/weights|adapters/{name}/v={version}/stage={stage}/replica={replica}.bin
std::string checkpoint_key(const protocol::JobId& job, std::string_view name, uint64_t version,
                           uint32_t stage_index, uint32_t replica_index, bool adapter);

// The object's digest, or DigestRefused Missing / Placeholder (all zero).
CkptResult<ObjectDigest> recorded_digest(const protocol::ShardObject& obj, std::string_view kind);
CkptResult<void> verify_digest(std::string_view uri, std::string_view kind,
                               const ObjectDigest& expected, const ObjectDigest& found);

// Reads a sealed file whole after checking its head ("OSHD"). Blocking.
CkptResult<std::vector<uint8_t>> read_sealed_file(const std::filesystem::path& path,
                                                  std::string_view uri, std::string_view kind,
                                                  const std::shared_ptr<ReadSizedHook>& hook);

struct SealedRead {
  std::vector<uint8_t> plain;
  uint64_t sealed_bytes = 0;
};

// Fetches (local file, gateway into memory, or gateway into a staging
// file), checks the SHA-256 against `expected`, then decrypts.
boost::asio::awaitable<CkptResult<SealedRead>> read_sealed(ObjectDigest expected, std::string kind,
                                                           std::shared_ptr<ReadSizedHook> hook,
                                                           const CheckpointCtx& ctx,
                                                           protocol::ShardObject obj,
                                                           bool in_memory);

// Runs `read` under an optional deadline: BudgetExceeded{mutation} when the
// deadline passes first, or when the read succeeds at or after it.
template <class T>
boost::asio::awaitable<CkptResult<T>> within_budget(
    std::string mutation, std::optional<std::chrono::steady_clock::time_point> deadline,
    boost::asio::awaitable<CkptResult<T>> read) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!deadline) co_return co_await std::move(read);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline);
  auto raced = co_await (std::move(read) || timer.async_wait(boost::asio::use_awaitable));
  if (raced.index() == 1) co_return fail(BudgetExceeded{mutation});
  auto out = std::get<0>(std::move(raced));
  if (out && std::chrono::steady_clock::now() >= *deadline)
    co_return fail(BudgetExceeded{mutation});
  co_return out;
}

}  // namespace quorvane::node::checkpoint
