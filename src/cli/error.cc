#include "cli/error.h"

#include <fmt/format.h>

namespace quorvane::cli {

std::string Error::report() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) return out + "\n    " + chain_[1];
  for (size_t i = 1; i < chain_.size(); ++i) out += fmt::format("\n    {}: {}", i - 1, chain_[i]);
  return out;
}

}  // namespace quorvane::cli
