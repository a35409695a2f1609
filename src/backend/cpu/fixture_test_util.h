// Test helpers: the torch reference fixtures of testdata/layers.json and a
// tolerance check that names the first element out of bounds.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::backend::cpu::testing {

struct Fixture {
  std::string kind, name;
  nlohmann::json params;
  nlohmann::json tensors;

  std::vector<float> f32(const std::string& key) const {
    std::vector<float> v;
    for (const auto& e : tensors.at(key)) v.push_back(static_cast<float>(e.get<double>()));
    return v;
  }
  std::vector<double> f64(const std::string& key) const {
    return tensors.at(key).get<std::vector<double>>();
  }
  size_t u(const std::string& key) const { return params.at(key).get<size_t>(); }
};

// Reads a fixture file given by its path in the source tree (for example
// "src/backend/cpu/testdata/layers.json"), from $QV_SOURCE_DIR or else from
// where this header was compiled.
inline std::vector<Fixture> read_fixtures(const std::string& rel) {
  const char* root = std::getenv("QV_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/" + rel);
  if (!in) {
    const std::string here = __FILE__;
    in.open(here.substr(0, here.rfind("src/backend/")) + rel);
  }
  if (!in) throw std::runtime_error(rel + " not found; set QV_SOURCE_DIR");
  auto doc = nlohmann::json::parse(in);
  std::vector<Fixture> v;
  for (const auto& c : doc.at("cases")) {
    v.push_back(Fixture{c.at("kind"), c.at("name"), c.at("params"), c.at("tensors")});
  }
  return v;
}

inline const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = read_fixtures("src/backend/cpu/testdata/layers.json");
  return all;
}

inline std::vector<const Fixture*> fixtures_of(const std::string& kind) {
  std::vector<const Fixture*> v;
  for (const auto& f : fixtures())
    if (f.kind == kind) v.push_back(&f);
  return v;
}

// |got - want| <= atol + rtol * |want| for every element.
inline ::testing::AssertionResult close(std::span<const float> got, std::span<const double> want,
                                        double atol = 2e-5, double rtol = 1e-4) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << ", want " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    const double d = std::fabs(static_cast<double>(got[i]) - want[i]);
    if (!(d <= atol + rtol * std::fabs(want[i])))
      return ::testing::AssertionFailure()
             << "element " << i << ": " << got[i] << ", want " << want[i];
  }
  return ::testing::AssertionSuccess();
}

inline bool same_bits(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
  return true;
}

}  // namespace quorvane::backend::cpu::testing
