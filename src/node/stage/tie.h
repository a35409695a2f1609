// Tied weights across the pipeline: the first stage's embedding and the
// last stage's output head share one matrix; each trains its own copy, and
// at a fixed step interval the two copies are averaged. Two stages in one
// process meet through a TieReconciler; otherwise each seals its copy to
// its tie partner and exchanges it over the coordinator link.
//
//   auto rtt = co_await reconcile_tie_group(stage, step, key, assign, t, kind, reconciler.get());
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/core/stage.h"
#include "crypto/keypair.h"
#include "node/dataplane/stage_role.h"
#include "node/transport/transport.h"
#include "protocol/mesh_assign.h"

namespace quorvane::node {

namespace asio = boost::asio;

// How long a round waits for its partner (in process and across machines).
inline constexpr MonoDuration kTieWait = std::chrono::seconds(30);

// The meeting point of two tied stages running in one process.
class TieReconciler {
 public:
  // The weight this stage installs: the average with the partner's when
  // both arrive within `wait` and agree in length, else its own.
  asio::awaitable<std::vector<float>> reconcile(std::vector<float> mine, bool last,
                                                MonoDuration wait = kTieWait);

  uint64_t rounds() const;
  // Largest absolute element difference of the last round, in millionths.
  uint64_t divergence_millionths() const;

  struct Parked;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Parked> parked_;
  uint64_t rounds_ = 0;
  uint64_t divergence_ = 0;
};

// The steps between tie rounds: tie_sync_interval, else sparta_sync_interval.
uint32_t tie_interval(const protocol::OptimizerConfig& opt);
// Whether a first or last stage reconciles after `step` completed steps.
bool tie_due(const protocol::OptimizerConfig& opt, StageKind kind, uint64_t step);

// One round when due; never fails (problems are warned and leave the
// weights as they were). The round trip in microseconds of a cross-machine
// round whose partner frame came.
asio::awaitable<std::optional<uint32_t>> reconcile_tie_group(backend::Stage& stage, uint64_t step,
                                                             const crypto::Keypair& identity,
                                                             const protocol::MeshAssign& assign,
                                                             Transport& transport, StageKind kind,
                                                             TieReconciler* reconciler,
                                                             MonoDuration wait = kTieWait);

}  // namespace quorvane::node
