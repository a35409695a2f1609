// Restoring the vision and audio towers a media-serving assignment names:
// each tower's sealed object read and checked against its recorded digest,
// then built by the tower code from the plaintext and the architecture.
//
//   auto towers = co_await restore_media_towers(ctx, assign, builders);
//   if (towers && towers->vision) ...
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <span>

#include "backend/core/stage.h"
#include "node/checkpoint/checkpoint_ctx.h"

namespace quorvane::models {
struct ArchSpec;
}

namespace quorvane::node::checkpoint {

// A built tower, owned by the serving side.
class MediaTower {
 public:
  virtual ~MediaTower() = default;
};

// The tower code's builders: the architecture (whose vision or audio part
// they read) and the decrypted tower bytes in.
struct TowerBuilders {
  using Build = std::function<backend::Result<std::unique_ptr<MediaTower>>(
      const models::ArchSpec&, std::span<const uint8_t>)>;
  Build vision;
  Build audio;
};

struct MediaTowers {
  std::unique_ptr<MediaTower> vision;
  std::unique_ptr<MediaTower> audio;
};

// Nothing when the assignment names neither tower; otherwise reads the
// named towers (vision first), then builds them (vision first).
boost::asio::awaitable<CkptResult<MediaTowers>> restore_media_towers(
    const CheckpointCtx& ctx, const protocol::MeshAssign& assign, const TowerBuilders& builders);

}  // namespace quorvane::node::checkpoint
