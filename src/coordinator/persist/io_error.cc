#include "coordinator/persist/io_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quorvane::coordinator {

IoError IoError::from_errno(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{io_error_kind_from_errno(err), fmt::format("{} (os error {})", text, err), {}};
}

namespace {

class StoppedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "write-fence"; }
  std::string message(int) const override { return "the state base is stopped"; }
};

const StoppedCategory& stopped_category() {
  static const StoppedCategory category;
  return category;
}

}  // namespace

IoErrorKind io_error_kind_of(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return io_error_kind_from_errno(code.value());
  }
  return IoErrorKind::kOther;
}

std::error_code stopped_code(Seam seam) { return {static_cast<int>(seam) + 1, stopped_category()}; }

std::optional<Seam> stopped_seam(const std::error_code& code) {
  if (code.category() != stopped_category() || code.value() < 1 ||
      code.value() > static_cast<int>(Seam::kManifest) + 1) {
    return std::nullopt;
  }
  return static_cast<Seam>(code.value() - 1);
}

}  // namespace quorvane::coordinator
