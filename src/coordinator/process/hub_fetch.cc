#include "coordinator/process/hub_fetch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "store/http_exchange.h"
#include "store/hub_client.h"

namespace quorvane::coordinator {

namespace {

constexpr int kMaxRedirects = 5;
constexpr uint64_t kMaxListing = 16u << 20;

std::string encode_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "org/name" or "a/b/c" with each segment encoded.
std::string encode_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out += encode_segment(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

StartError hub_failure(std::string what) { return StartError(std::move(what)); }

// A GET that follows redirects; the exchange of the final answer, status 200.
std::expected<std::unique_ptr<store::HttpExchange>, StartError> get(std::string url) {
  for (int hop = 0;; ++hop) {
    store::HttpRequest req;
    req.url = url;
    req.limits.setup = std::chrono::seconds(30);
    req.limits.read_stall = std::chrono::seconds(120);
    auto ex = store::HttpExchange::start(std::move(req));
    if (!ex) return std::unexpected(hub_failure(fmt::format("hub: {}", ex.error().text)));
    int status = (*ex)->status();
    if (status == 200) return std::move(*ex);
    if (status >= 300 && status < 400 && hop < kMaxRedirects) {
      auto next =
          store::follow_location(url, static_cast<uint16_t>(status), (*ex)->header("location"));
      if (!next) return std::unexpected(hub_failure(next.error().message()));
      url = std::move(*next);
      continue;
    }
    auto e = store::classify(status, [&](std::string_view h) { return (*ex)->header(h); });
    return std::unexpected(hub_failure(e.message()));
  }
}

std::expected<void, StartError> write_whole(const std::filesystem::path& dest,
                                            store::HttpExchange& ex, uint64_t& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dest.parent_path(), ec);
  if (ec)
    return std::unexpected(
        StartError(fmt::format("create {}: {}", dest.parent_path().string(), ec.message())));
  std::filesystem::path part = dest;
  part += ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(
        StartError(fmt::format("open {}: {}", part.string(), std::strerror(errno))));
  std::vector<uint8_t> buf(1 << 16);
  bytes = 0;
  for (;;) {
    auto n = ex.read(buf);
    if (!n) {
      ::close(fd);
      std::filesystem::remove(part, ec);
      return std::unexpected(hub_failure(fmt::format("hub: {}", n.error().text)));
    }
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        ::close(fd);
        std::filesystem::remove(part, ec);
        return std::unexpected(
            StartError(fmt::format("write {}: {}", part.string(), std::strerror(err))));
      }
      off += static_cast<size_t>(w);
    }
    bytes += *n;
  }
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) {
    std::filesystem::remove(part, ec);
    return std::unexpected(StartError(fmt::format("sync {}", part.string())));
  }
  std::filesystem::rename(part, dest, ec);
  if (ec)
    return std::unexpected(StartError(fmt::format("rename {}: {}", dest.string(), ec.message())));
  return {};
}

bool is_commit(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool safe_repo_file_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view seg = name.substr(start, slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<std::string, StartError> fetch_from_hub(
    std::string_view endpoint, const HubOrigin& origin, const std::filesystem::path& dir,
    const std::function<void(const FetchEvent&)>& progress) {
  progress(FetchStarted{origin.repo});
  const std::string base(endpoint);
  auto listing = get(fmt::format("{}/api/models/{}/revision/{}", base, encode_path(origin.repo),
                                 encode_segment(origin.revision)));
  if (!listing)
    return std::unexpected(std::move(listing.error())
                               .context(fmt::format("list {}@{}", origin.repo, origin.revision)));
  auto body = (*listing)->read_all(kMaxListing);
  if (!body) return std::unexpected(hub_failure(fmt::format("hub: {}", body.error().text)));
  auto doc = nlohmann::json::parse(body->begin(), body->end(), nullptr, false);
  std::string commit;
  std::vector<std::string> files;
  if (doc.is_object() && doc.contains("sha") && doc["sha"].is_string()) {
    commit = doc["sha"].get<std::string>();
  }
  if (!is_commit(commit) || !doc.contains("siblings") || !doc["siblings"].is_array()) {
    return std::unexpected(hub_failure(fmt::format(
        "the hub's file list of {}@{} is not a model listing", origin.repo, origin.revision)));
  }
  for (const auto& s : doc["siblings"]) {
    if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string()) {
      return std::unexpected(hub_failure("the hub's file list names a file without a name"));
    }
    std::string name = s["rfilename"].get<std::string>();
    if (!safe_repo_file_name(name)) {
      return std::unexpected(hub_failure(fmt::format(
          "the hub's file list names {:?}, which would leave the model directory", name)));
    }
    files.push_back(std::move(name));
  }
  for (const std::string& file : files) {
    auto ex = get(fmt::format("{}/{}/resolve/{}/{}", base, encode_path(origin.repo), commit,
                              encode_path(file)));
    if (!ex) return std::unexpected(std::move(ex.error()).context(fmt::format("fetch {}", file)));
    uint64_t bytes = 0;
    auto wrote = write_whole(dir / file, **ex, bytes);
    if (!wrote)
      return std::unexpected(std::move(wrote.error()).context(fmt::format("fetch {}", file)));
    progress(FileFetched{file, bytes});
  }
  return commit;
}

}  // namespace quorvane::coordinator
