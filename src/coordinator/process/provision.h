// `quorvane coordinator --provision-serving-model`: prepares the directory
// named by --serving-model-dir as a serving source and ends. With
// --serving-model-repo the model's files are first fetched from the model
// hub; then the source's manifest is written beside the weights and the
// chat template checked, and one summary line is printed:
//
//   serving source provisioned blocks=3 chunks=4 served_bytes=... excluded_tensors=0
//   vision_chunks=0 vision_bytes=0 no_vision=... root=<hex> pinned=true template=file secs=0.4
//
// No listener, no lock, no limit change, no signal watcher: SIGINT and
// SIGTERM keep their default actions while it runs.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "coordinator/options/start_error.h"

namespace quorvane::coordinator {

// Where on the hub the model comes from.
struct HubOrigin {
  std::string repo;
  std::string revision;
};

// The hub fetch's progress. Only a fetched file is reported here.
struct FileFetched {
  std::string file;
  uint64_t bytes = 0;
};
struct FetchStarted {
  std::string repo;
};
using FetchEvent = std::variant<FetchStarted, FileFetched>;

struct VisionCounts {
  uint64_t chunks = 0;
  uint64_t bytes = 0;
};

// What provisioning produced.
struct Provisioned {
  uint64_t blocks = 0;
  uint64_t chunks = 0;
  uint64_t served_bytes = 0;
  uint64_t excluded_tensors = 0;
  // The vision tower's counts, or the reason the source has none.
  std::variant<VisionCounts, std::string> vision;
  std::array<uint8_t, 32> root{};
  // The hub commit the files were fetched at, when recorded.
  std::optional<std::string> commit;
};

// Where the chat template comes from: "file", "config" or "none".
enum class TemplateSource : uint8_t { kFile, kConfig, kNone };
const char* template_source_text(TemplateSource s);

// The serving-source work, blocking: run on the blocking pool.
class ServingProvisioner {
 public:
  virtual ~ServingProvisioner() = default;
  // Fetches the model into `dir` first when `origin` is given, then writes
  // the manifest. `progress` is called on the calling thread.
  virtual std::expected<Provisioned, StartError> provision(
      const std::string& dir, const std::optional<HubOrigin>& origin,
      const std::function<void(const FetchEvent&)>& progress) = 0;
  // Whether the directory's chat template can be used, and where it is from.
  virtual std::expected<TemplateSource, StartError> check_serving_template(
      const std::string& dir) = 0;
};

// The summary line, without its newline.
std::string provisioning_summary(const Provisioned& p, TemplateSource t, double secs);

// The whole path over --serving-model-dir and --serving-model-repo: checks
// them, runs the provisioner on
// `blocking`, prints the summary line on `out`. A job that threw reports
// "the provisioning task panicked"; one that never ran, "... was cancelled".
boost::asio::awaitable<std::expected<void, StartError>> provision_serving_model(
    std::optional<std::string> serving_model_dir, std::optional<std::string> serving_model_repo,
    ServingProvisioner& provisioner, boost::asio::any_io_executor blocking, std::ostream& out);

}  // namespace quorvane::coordinator
