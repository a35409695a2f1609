// Test helpers: the torch reference fixtures of testdata/components.json and
// a tolerance check that names the first element out of bounds.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::backend::components::testing {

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

inline const Fixture& fixture(const std::string& name) {
  static const std::vector<Fixture> all = [] {
    const char* root = std::getenv("QV_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") +
                     "/src/backend/components/testdata/components.json");
    if (!in) {
      std::string here = __FILE__;
      in.open(here.substr(0, here.rfind('/') + 1) + "testdata/components.json");
    }
    if (!in) throw std::runtime_error("components.json not found; set QV_SOURCE_DIR");
    auto doc = nlohmann::json::parse(in);
    std::vector<Fixture> v;
    for (const auto& c : doc.at("cases")) {
      v.push_back(Fixture{c.at("kind"), c.at("name"), c.at("params"), c.at("tensors")});
    }
    return v;
  }();
  for (const auto& f : all)
    if (f.name == name) return f;
  throw std::runtime_error("no fixture " + name);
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

}  // namespace quorvane::backend::components::testing
