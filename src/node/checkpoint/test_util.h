// Shared pieces of the checkpoint tests and benchmark: a recording stage, a
// loopback object gateway, contexts over a real local object root.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "backend/core/stage.h"
#include "backend/formats/shard_stream.h"
#include "crypto/dek.h"
#include "node/checkpoint/checkpoint_ctx.h"
#include "store/test_support.h"

namespace quorvane::node::checkpoint::testing {

using store::testing::AsyncHarness;
using store::testing::ScriptedServer;

// A stage that keeps what it is given and hands back what it was told to.
class RecordingStage : public backend::Stage {
 public:
  std::optional<uint32_t> vocab_size() const override { return 8; }
  backend::Result<void> restore_shard(std::span<const uint8_t> b) override {
    if (fail_restore) return std::unexpected(backend::BackendError::io("refused by test"));
    restored.assign(b.begin(), b.end());
    ++restores;
    return {};
  }
  backend::Result<void> sync_training_state() override {
    ++syncs;
    return {};
  }
  backend::Result<std::vector<uint8_t>> snapshot_shard() override { return shard; }
  backend::Result<std::vector<uint8_t>> snapshot_lora() override { return lora; }
  backend::Result<void> restore_lora_trainable(std::span<const uint8_t> b) override {
    lora_restored.assign(b.begin(), b.end());
    return {};
  }
  backend::Result<void> load_named_params(std::vector<backend::BlockParams> p) override {
    loaded = std::move(p);
    ++loads;
    return {};
  }
  backend::Result<void> reset_optimizer() override {
    ++optimizer_resets;
    return {};
  }
  backend::Result<void> enable_lora(const backend::LoraConfig&) override {
    ++lora_enables;
    return {};
  }

  std::vector<uint8_t> shard = std::vector<uint8_t>(1000, 7);
  std::vector<uint8_t> lora = std::vector<uint8_t>(100, 3);
  std::vector<uint8_t> restored, lora_restored;
  std::vector<backend::BlockParams> loaded;
  int restores = 0, syncs = 0, loads = 0, optimizer_resets = 0, lora_enables = 0;
  bool fail_restore = false;
};

inline crypto::Dek test_dek(uint8_t salt = 1) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i * 5 + salt);
  return crypto::Dek::from_bytes(k);
}

inline protocol::MeshAssign test_assign(uint32_t stage = 0, uint32_t replica = 0) {
  protocol::MeshAssign a = protocol::MeshAssign::defaults();
  a.stage.stage_index = stage;
  a.stage.replica_index = replica;
  a.stage.layer_range = {2, 4};
  return a;
}

// A context over the local object root `root`, its cache under `cache`.
inline CheckpointCtx local_ctx(AsyncHarness& h, const std::filesystem::path& root,
                               const std::filesystem::path& cache,
                               std::optional<CoordinatorTx> tx = std::nullopt) {
  auto c = checkpoint_ctx_of(test_assign(), test_dek(), root.string(), std::move(tx), false, false,
                             h.blocking());
  if (!c) throw std::runtime_error(c.error().message());
  c->cache_dir = cache;
  return std::move(*c);
}

// A loopback object gateway: PUT stores the body, GET answers it or 404.
class Gateway {
 public:
  Gateway()
      : srv_([this](const ScriptedServer::Request& r, int fd) {
          std::lock_guard g(mu_);
          if (r.method == "PUT") {
            objects_[r.target] = r.body;
            ScriptedServer::send_all(fd, ScriptedServer::answer(201, ""));
          } else if (auto it = objects_.find(r.target); it != objects_.end()) {
            ScriptedServer::send_all(fd, ScriptedServer::answer(200, it->second));
          } else {
            ScriptedServer::send_all(fd, ScriptedServer::answer(404, ""));
          }
        }) {}
  std::string base() const { return srv_.base(); }
  size_t puts() {
    size_t n = 0;
    for (const auto& r : srv_.requests())
      if (r.method == "PUT") ++n;
    return n;
  }
  std::string object(const std::string& escaped_target) {
    std::lock_guard g(mu_);
    return objects_[escaped_target];
  }
  void set(const std::string& escaped_target, std::string body) {
    std::lock_guard g(mu_);
    objects_[escaped_target] = std::move(body);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  ScriptedServer srv_;
};

// Sets a file's modification time to `ago` before now.
inline void age_file(const std::filesystem::path& p, std::chrono::seconds ago) {
  auto t = std::chrono::system_clock::now() - ago;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = secs.count();
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// Blocks [first, first + n) of two small dense tensors each.
inline std::vector<backend::BlockParams> test_blocks(size_t n, float salt = 0) {
  std::vector<backend::BlockParams> out(n);
  for (size_t b = 0; b < n; ++b) {
    out[b].tensors.push_back(
        backend::NamedTensor::make("w", {2, 3}, {1, 2, 3, 4, 5, static_cast<float>(b) + salt}));
    out[b].tensors.push_back(backend::NamedTensor::make("n", {3}, {7, 8, 9}));
  }
  return out;
}

// A sealed stream file of `blocks` numbered from `first`, sealed for `uri`.
inline std::vector<uint8_t> stream_bytes(const std::vector<backend::BlockParams>& blocks,
                                         uint64_t first, std::string_view uri,
                                         const crypto::Dek& dek) {
  std::vector<uint8_t> file;
  backend::FrameWriter w([&](std::span<const uint8_t> b) -> std::expected<void, std::string> {
    file.insert(file.end(), b.begin(), b.end());
    return {};
  });
  std::vector<backend::StreamBlock> sb;
  for (size_t i = 0; i < blocks.size(); ++i)
    sb.push_back({first + i, &blocks[i], blocks[i].layout()});
  backend::StreamId id{};
  id.fill(9);
  auto r = backend::write_stream(w, uri, id, sb, dek.bytes());
  if (!r) throw std::runtime_error(r.error().message());
  return file;
}

inline void write_file(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quorvane::node::checkpoint::testing
