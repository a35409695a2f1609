// Test helpers: the torch reference fixtures of testdata/components.json, in
// the CPU layers' fixture form, and their tolerance check.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/fixture_test_util.h"

namespace quorvane::backend::components::testing {

using cpu::testing::close;
using cpu::testing::Fixture;

inline const Fixture& fixture(const std::string& name) {
  static const std::vector<Fixture> all =
      cpu::testing::read_fixtures("src/backend/components/testdata/components.json");
  for (const auto& f : all)
    if (f.name == name) return f;
  throw std::runtime_error("no fixture " + name);
}

}  // namespace quorvane::backend::components::testing
