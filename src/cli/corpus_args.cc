#include <fmt/format.h>

#include "cli/command.h"
#include "cli/text.h"
#include "home/config.h"

namespace quorvane::cli {

std::expected<std::optional<std::string>, Error> CorpusArgs::selector() const {
  if (fineweb_val) {
    return fail(
        "--fineweb-val is not supported: a mesh that `quorvane up` or `quorvane train` launches "
        "never computes a validation loss, so it would never read that shard. Declare the corpus "
        "with --fineweb-train alone. For a held-out validation loss, run `quorvane experiment run "
        "--baseline <arch> --candidate <arch> --data fineweb --fineweb-train <shard> --fineweb-val "
        "<shard>`");
  }
  if (!fineweb_train) return std::optional<std::string>();
  if (!home::valid_utf8(*fineweb_train)) {
    return fail("shard path is not valid UTF-8: " + lossy_utf8(*fineweb_train));
  }
  return std::optional<std::string>(*fineweb_train);
}

}  // namespace quorvane::cli
