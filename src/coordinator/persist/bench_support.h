// Helpers shared by the persistence benchmarks: a scratch directory on the
// disk under test ($QV_BENCH_DIR, else the system temp dir) and fio's count
// of flushed writes per second in it, the disk's own ceiling.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvane::coordinator::bench {

class BenchDir {
 public:
  explicit BenchDir(const std::string& prefix) {
    const char* env = std::getenv("QV_BENCH_DIR");
    std::string tmpl =
        ((env && *env) ? std::filesystem::path(env) : std::filesystem::temp_directory_path()) /
        (prefix + "-XXXXXX");
    path_ = ::mkdtemp(tmpl.data());
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// fio writing `block_bytes` at a time with a flush after each write, for 2
// seconds in `dir`: its writes per second, or why it could not say.
inline std::expected<double, const char*> fio_flushed_writes_per_s(const std::filesystem::path& dir,
                                                                   const std::string& name,
                                                                   unsigned block_bytes) {
  const std::string cmd = "fio --name=" + name + " --directory=" + dir.string() +
                          " --rw=write --bs=" + std::to_string(block_bytes) +
                          " --size=4m --fsync=1 --ioengine=sync"
                          " --runtime=2 --time_based --output-format=json 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::unexpected("fio could not be started");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) return std::unexpected("fio failed (install it with scripts/setup.sh)");
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return std::unexpected("fio's output did not parse");
  return j["jobs"][0]["write"]["iops"].get<double>();
}

}  // namespace quorvane::coordinator::bench
