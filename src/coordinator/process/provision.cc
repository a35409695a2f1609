#include "coordinator/process/provision.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/hex.h"
#include "coordinator/options/build_config.h"

namespace quorvane::coordinator {

namespace asio = boost::asio;

const char* template_source_text(TemplateSource s) {
  switch (s) {
    case TemplateSource::kFile:
      return "file";
    case TemplateSource::kConfig:
      return "config";
    case TemplateSource::kNone:
      break;
  }
  return "none";
}

std::string provisioning_summary(const Provisioned& p, TemplateSource t, double secs) {
  std::string vision;
  if (const auto* v = std::get_if<VisionCounts>(&p.vision)) {
    vision = fmt::format("vision_chunks={} vision_bytes={}", v->chunks, v->bytes);
  } else {
    vision =
        fmt::format("vision_chunks=0 vision_bytes=0 no_vision={}", std::get<std::string>(p.vision));
  }
  return fmt::format(
      "serving source provisioned blocks={} chunks={} served_bytes={} excluded_tensors={} {} "
      "root={} pinned={} template={} secs={:.1f}",
      p.blocks, p.chunks, p.served_bytes, p.excluded_tensors, vision, hex_encode(p.root),
      p.commit.has_value(), template_source_text(t), secs);
}

namespace {

using JobResult = std::expected<std::pair<Provisioned, TemplateSource>, StartError>;
using Outcome = std::optional<JobResult>;  // none: the job did not run to its end
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

// Sends "did not run" when the job is dropped unrun (the pool shut down).
struct Delivery {
  std::shared_ptr<Channel> ch;
  bool sent = false;
  void send(Outcome o) {
    sent = true;
    ch->try_send(boost::system::error_code(), std::move(o));
  }
  Delivery(std::shared_ptr<Channel> c) : ch(std::move(c)) {}
  Delivery(Delivery&& o) noexcept : ch(std::move(o.ch)), sent(o.sent) { o.sent = true; }
  ~Delivery() {
    if (!sent && ch) ch->try_send(boost::system::error_code(), Outcome());
  }
};

JobResult run_job(ServingProvisioner& provisioner, const std::string& dir,
                  const std::optional<HubOrigin>& origin) {
  auto progress = [](const FetchEvent& ev) {
    if (const auto* f = std::get_if<FileFetched>(&ev)) {
      spdlog::info("serving model file fetched file={} bytes={}", f->file, f->bytes);
    }
  };
  auto summary = provisioner.provision(dir, origin, progress);
  if (!summary) {
    return std::unexpected(std::move(summary.error()).context("provision the serving model"));
  }
  auto tmpl = provisioner.check_serving_template(dir);
  if (!tmpl) return std::unexpected(std::move(tmpl.error()));
  return std::pair{std::move(*summary), *tmpl};
}

}  // namespace

asio::awaitable<std::expected<void, StartError>> provision_serving_model(
    std::optional<std::string> serving_model_dir, std::optional<std::string> serving_model_repo,
    ServingProvisioner& provisioner, asio::any_io_executor blocking, std::ostream& out) {
  if (!serving_model_dir) {
    co_return std::unexpected(StartError("--provision-serving-model needs --serving-model-dir"));
  }
  std::string dir = *serving_model_dir;
  std::optional<HubOrigin> origin;
  if (serving_model_repo) {
    auto repo = parse_serving_model_repo(*serving_model_repo);
    if (!repo) co_return std::unexpected(StartError(repo.error()));
    origin = HubOrigin{repo->repo, repo->revision};
  }
  auto started = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<Channel>(ex, 1);
  asio::post(blocking, [&provisioner, dir, origin, d = Delivery(ch)]() mutable {
    try {
      d.send(run_job(provisioner, dir, origin));
    } catch (...) {
      // The payload is not shown.
      d.send(JobResult(std::unexpected(StartError("the provisioning task panicked"))));
    }
  });
  Outcome done = co_await ch->async_receive(asio::use_awaitable);
  if (!done) co_return std::unexpected(StartError("the provisioning task was cancelled"));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (secs < 0) secs = 0;
  out << provisioning_summary((*done)->first, (*done)->second, secs) << "\n";
  out.flush();
  co_return std::expected<void, StartError>();
}

}  // namespace quorvane::coordinator
