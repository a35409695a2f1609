// Test support for the stage driver: a small real stage (a linear map with
// a hand-written backward and plain gradient descent), and a pipeline of
// nodes each over its own scripted coordinator, relayed by stage index.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "backend/core/stage.h"

namespace quorvane::node::stage_testing {

// y = x W for rows of width d; backward accumulates dW = x^T g and returns
// g W^T; optimizer_step is W -= lr dW.
class LinearStage : public backend::Stage {
 public:
  LinearStage(uint32_t d, uint32_t seed) : d_(d), w_(size_t{d} * d), dw_(w_.size()) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (auto& v : w_) v = u(rng);
  }
  std::optional<uint32_t> vocab_size() const override { return std::nullopt; }
  backend::Result<void> restore_shard(std::span<const uint8_t> bytes) override {
    if (bytes.size() != w_.size() * 4)
      return std::unexpected(backend::BackendError::io("linear stage: bad shard size"));
    std::memcpy(w_.data(), bytes.data(), bytes.size());
    return {};
  }
  backend::Result<backend::Tensor> forward(const backend::Tensor& x) override {
    ++forwards;
    if (x.shape.size() != 2 || x.shape[1] != d_)
      return std::unexpected(backend::BackendError::io("linear stage: bad input shape"));
    last_ = x;
    backend::Tensor y{.shape = x.shape, .data = std::vector<float>(x.data.size())};
    const size_t rows = x.shape[0];
    for (size_t r = 0; r < rows; ++r)
      for (size_t j = 0; j < d_; ++j) {
        float s = 0;
        for (size_t k = 0; k < d_; ++k) s += x.data[r * d_ + k] * w_[k * d_ + j];
        y.data[r * d_ + j] = s;
      }
    return y;
  }
  backend::Result<backend::Tensor> backward(const backend::Tensor& g) override {
    ++backwards;
    const size_t rows = last_.shape[0];
    backend::Tensor gx{.shape = last_.shape, .data = std::vector<float>(last_.data.size())};
    for (size_t r = 0; r < rows; ++r)
      for (size_t k = 0; k < d_; ++k) {
        float s = 0;
        for (size_t j = 0; j < d_; ++j) {
          dw_[k * d_ + j] += last_.data[r * d_ + k] * g.data[r * d_ + j];
          s += g.data[r * d_ + j] * w_[k * d_ + j];
        }
        gx.data[r * d_ + k] = s;
      }
    return gx;
  }
  float grad_norm() const override {
    double s = 0;
    for (float v : dw_) s += double{v} * v;
    return static_cast<float>(std::sqrt(s));
  }
  backend::Result<void> optimizer_step(const protocol::OptimizerConfig& cfg) override {
    ++steps;
    for (size_t i = 0; i < w_.size(); ++i) {
      w_[i] -= cfg.lr * dw_[i];
      dw_[i] = 0;
    }
    return {};
  }
  backend::Result<std::vector<uint8_t>> snapshot_shard() override {
    std::vector<uint8_t> out(w_.size() * 4);
    std::memcpy(out.data(), w_.data(), out.size());
    return out;
  }

  // The whole matrix plays the tied weight.
  std::optional<std::vector<float>> tie_weight() const override { return w_; }
  void set_tie_weight(std::vector<float> values) override {
    if (values.size() == w_.size()) w_ = std::move(values);
  }
  // Replaces the matrix (a test's chosen tied weight), resizing it.
  void set_matrix(std::vector<float> values) {
    w_ = std::move(values);
    dw_.assign(w_.size(), 0);
  }

  int forwards = 0, backwards = 0, steps = 0;

 private:
  uint32_t d_;
  std::vector<float> w_, dw_;
  backend::Tensor last_;
};

}  // namespace quorvane::node::stage_testing
