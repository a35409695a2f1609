// Hub download throughput: HubClient range reads into a file against
// `curl -o` of the same file from the same local nginx.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "store/hub_client.h"
#include "store/test_support.h"

extern char** environ;

namespace quorvane::store {
namespace {

constexpr size_t kFileSize = size_t{256} << 20;

struct Served {
  std::filesystem::path dir = testing::temp_dir("hubbench");
  std::unique_ptr<testing::NginxServer> nginx;
  Served() {
    auto file = dir / "www/org/model/resolve/main/model.safetensors";
    std::filesystem::create_directories(file.parent_path());
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; i < kFileSize / block.size(); ++i) out.write(block.data(), block.size());
    out.close();
    nginx = std::make_unique<testing::NginxServer>(dir, std::vector<std::string>{""});
  }
  ~Served() {
    nginx.reset();
    std::filesystem::remove_all(dir);
  }
  std::string url() const { return nginx->origin() + "/org/model/resolve/main/model.safetensors"; }
};

Served& served() {
  static Served s;
  return s;
}

void BM_HubRangeToFile(benchmark::State& state) {
  auto& s = served();
  if (!s.nginx->ready()) {
    state.SkipWithError("nginx is not available");
    return;
  }
  HubClient hub{.endpoint = s.nginx->origin()};
  std::vector<uint8_t> buf(size_t{4} << 20);
  auto out_path = s.dir / "hub.out";
  for (auto _ : state) {
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto body = hub.open_range("org/model", "main", "model.safetensors", 0, kFileSize, kFileSize);
    if (!body) {
      state.SkipWithError(body.error().message().c_str());
      ::close(fd);
      return;
    }
    for (size_t done = 0; done < kFileSize; done += buf.size()) {
      auto r = body->read_into(buf, {}, {});
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        break;
      }
      if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
        state.SkipWithError("write failed");
        break;
      }
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_HubRangeToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CurlO(benchmark::State& state) {
  auto& s = served();
  auto curl = testing::find_program({"curl"});
  if (!s.nginx->ready() || curl.empty()) {
    state.SkipWithError("nginx or curl is not available");
    return;
  }
  auto out_path = (s.dir / "curl.out").string();
  auto url = s.url();
  for (auto _ : state) {
    std::vector<std::string> args{curl, "-s", "-o", out_path, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, curl.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl did not start");
      return;
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_CurlO)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace quorvane::store
