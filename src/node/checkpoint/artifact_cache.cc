#include "node/checkpoint/artifact_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "base/hex.h"
#include "crypto/hash.h"
#include "node/checkpoint/events.h"
#include "store/object_key.h"

namespace quorvane::node::checkpoint {
namespace fs = std::filesystem;
namespace {

struct LiveEntry {
  EntryKey key{};
  size_t count = 0;
  UniqueFd held;
};

struct LiveRegistry {
  std::mutex mu;
  std::vector<LiveEntry> entries;
};

LiveRegistry& live() {
  static LiveRegistry r;
  return r;
}

struct PurgedRegistry {
  std::mutex mu;
  std::set<fs::path> dirs;
};

PurgedRegistry& purged() {
  static PurgedRegistry r;
  return r;
}

std::atomic<uint64_t> g_stage_seq{0};

std::string hex_of(const EntryKey& k) { return protocol::ObjectDigest::from_bytes(k).to_hex(); }

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> nonblank_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (s.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return s;
}

std::string io_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

fs::path qvaf_cache_dir() {
  if (auto v = nonblank_env("QUORVANE_QVAF_CACHE_DIR")) return fs::path(*v);
  fs::path base;
  if (auto x = nonblank_env("XDG_CACHE_HOME"))
    base = *x;
  else if (auto h = nonblank_env("HOME"))
    base = fs::path(*h) / ".cache";
  else
    base = fs::path("/var/tmp") / fmt::format("quorvane-{}", ::geteuid());
  // The leaf is a constant and always passes the key screen.
  if (!store::screen_uri("quorvane-qvaf-cache"))
    throw std::logic_error("constant cache-dir leaf is traversal-free");
  return base / "quorvane-qvaf-cache";
}

CkptResult<void> ensure_private_dir(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  if (dir.has_parent_path() && !dir.parent_path().empty())
    fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(CkptError(IoFailure{std::error_code(errno, std::generic_category())})
                    .wrap(fmt::format("mkdir {} {}", what, dir.string())));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return fail_text(
        fmt::format("{} {} is not a directory owned by this user", what, dir.string()));
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail_text(
        fmt::format("{} {} is not a directory owned by this user", what, dir.string()));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    return fail(CkptError(IoFailure{std::error_code(errno, std::generic_category())})
                    .wrap(fmt::format("chmod {} {}", what, dir.string())));
  return {};
}

CkptResult<fs::path> qvaf_cache_path(const fs::path& dir, const EntryKey& key) {
  std::string rel = std::string(kVerifiedDir) + "/" + hex_of(key) + ".qvaf";
  if (auto ok = store::screen_uri(rel); !ok)
    return fail(CkptError(ok.error()).wrap("qvaf cache path"));
  return dir / rel;
}

std::optional<std::string> cache_entry_stem(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  std::string stem = name.substr(0, dot);
  if (ext != "qvaf" && ext != "partial") return std::nullopt;
  if (!is_hex64(stem)) return std::nullopt;
  return stem;
}

// ---- leases -----------------------------------------------------------------

QvafCacheLease QvafCacheLease::hold(const EntryKey& key) {
  auto& r = live();
  std::lock_guard g(r.mu);
  auto it = std::find_if(r.entries.begin(), r.entries.end(),
                         [&](const LiveEntry& e) { return e.key == key; });
  if (it != r.entries.end())
    ++it->count;
  else
    r.entries.push_back(LiveEntry{key, 1, UniqueFd()});
  return QvafCacheLease(key);
}

QvafCacheLease::QvafCacheLease(QvafCacheLease&& o) noexcept : key_(o.key_), live_(o.live_) {
  o.live_ = false;
}

QvafCacheLease::~QvafCacheLease() {
  if (!live_) return;
  UniqueFd closing;
  auto& r = live();
  std::lock_guard g(r.mu);
  auto it = std::find_if(r.entries.begin(), r.entries.end(),
                         [&](const LiveEntry& e) { return e.key == key_; });
  if (it == r.entries.end()) return;
  if (it->count > 0) --it->count;
  if (it->count == 0) {
    closing = std::move(it->held);
    *it = std::move(r.entries.back());
    r.entries.pop_back();
  }
}

void keep_while_leased(const EntryKey& key, UniqueFd file) {
  UniqueFd closing;
  auto& r = live();
  std::lock_guard g(r.mu);
  auto it = std::find_if(r.entries.begin(), r.entries.end(),
                         [&](const LiveEntry& e) { return e.key == key; });
  if (it == r.entries.end()) {
    closing = std::move(file);
    return;
  }
  closing = std::move(it->held);
  it->held = std::move(file);
}

std::pair<size_t, bool> lease_state(const EntryKey& key) {
  auto& r = live();
  std::lock_guard g(r.mu);
  for (const auto& e : r.entries)
    if (e.key == key) return {e.count, e.held.get() >= 0};
  return {0, false};
}

// ---- partial entries -----------------------------------------------------------

PartialEntry::~PartialEntry() {
  if (!committed_) ::unlink(path_.c_str());
}

CkptResult<void> PartialEntry::commit(const fs::path& committed) {
  if (::rename(path_.c_str(), committed.c_str()) != 0)
    return fail(CkptError(IoFailure{std::error_code(errno, std::generic_category())})
                    .wrap(fmt::format("commit qvaf cache {}", committed.string())));
  committed_ = true;
  return {};
}

// ---- pruning, purging, sweeping ---------------------------------------------------

void prune_qvaf_cache(const fs::path& dir, std::optional<EntryKey> keep,
                      std::chrono::system_clock::time_point now) {
  auto& r = live();
  std::lock_guard g(r.mu);
  std::vector<std::string> keep_list;
  if (keep) keep_list.push_back(hex_of(*keep));
  for (const auto& e : r.entries) keep_list.push_back(hex_of(e.key));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    auto stem = cache_entry_stem(path);
    if (!stem) continue;
    if (std::any_of(keep_list.begin(), keep_list.end(),
                    [&](const std::string& k) { return iequal(k, *stem); }))
      continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    uint64_t bytes = static_cast<uint64_t>(st.st_size);
    bool partial = path.extension() == ".partial";
    if (partial) {
      auto m = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (!is_abandoned(m, now)) continue;
    }
    auto h = holder(path);
    UniqueFd locked;
    if (std::holds_alternative<Busy>(h)) continue;
    if (auto* held = std::get_if<Held>(&h)) {
      locked = std::move(held->file);
      if (partial && !still_stale(locked.get(), now)) continue;
    }
    if (::unlink(path.c_str()) != 0) {
      emit(Level::kWarn, "could not prune an QVAF cache entry", {{"error", io_text(errno)}});
    } else {
      emit(Level::kInfo,
           partial ? "removed an interrupted write's leftover from the QVAF cache"
                   : "pruned a model the node no longer serves from the QVAF cache",
           {{"bytes", std::to_string(bytes)}});
    }
  }
}

void purge_unverified_cache(const fs::path& dir) {
  {
    auto& p = purged();
    std::lock_guard g(p.mu);
    if (!p.dirs.insert(dir).second) return;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!cache_entry_stem(it->path())) continue;
    std::error_code tec;
    if (!it->is_regular_file(tec) || it->is_symlink(tec)) continue;
    if (::unlink(it->path().c_str()) != 0)
      emit(Level::kWarn, "could not remove an unverified decrypt-once cache entry",
           {{"error", io_text(errno)}});
    else
      ++removed;
  }
  if (removed > 0)
    emit(Level::kInfo, "removed decrypt-once cache entries from before verification",
         {{"removed", std::to_string(removed)}});
}

void clear_decrypt_once_cache() {
  fs::path dir = qvaf_cache_dir();
  purge_unverified_cache(dir);
  if (!store::screen_uri(kVerifiedDir)) return;
  prune_qvaf_cache(dir / kVerifiedDir, std::nullopt);
}

std::string staging_stem(std::string_view uri) {
  std::string out;
  // Characters outside ASCII become one "_" each, not one per byte.
  for (size_t i = 0; i < uri.size();) {
    unsigned char c = static_cast<unsigned char>(uri[i]);
    size_t len = 1;
    if (c >= 0xC0 && c < 0xE0)
      len = 2;
    else if (c >= 0xE0 && c < 0xF0)
      len = 3;
    else if (c >= 0xF0)
      len = 4;
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    out.push_back(alnum ? static_cast<char>(c) : '_');
    i += std::min(len, uri.size() - i);
  }
  return out;
}

void sweep_staging(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::string name = path.filename().string();
    if (!name.ends_with(".part")) continue;
    std::string rest = name.substr(0, name.size() - 5);
    auto d2 = rest.rfind('.');
    if (d2 == std::string::npos) continue;
    auto d1 = rest.rfind('.', d2 == 0 ? std::string::npos : d2 - 1);
    if (d1 == std::string::npos || d2 == 0) continue;
    std::string stem = rest.substr(0, d1);
    std::string pid_s = rest.substr(d1 + 1, d2 - d1 - 1);
    std::string seq_s = rest.substr(d2 + 1);
    bool stem_ok = !stem.empty() && std::all_of(stem.begin(), stem.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
    if (!stem_ok || !all_digits(seq_s) || !all_digits(pid_s) || pid_s.size() > 10) continue;
    uint64_t pid = std::stoull(pid_s);
    if (pid > UINT32_MAX) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bool gone = pid != 0 && pid <= static_cast<uint64_t>(INT32_MAX) &&
                ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    if (!gone) {
      auto m = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (!is_abandoned(m, now)) continue;
    }
    auto h = holder(path);
    UniqueFd locked;
    if (std::holds_alternative<Busy>(h)) continue;
    if (auto* held = std::get_if<Held>(&h)) {
      locked = std::move(held->file);
      if (!gone && !still_stale(locked.get(), now)) continue;
    }
    if (::unlink(path.c_str()) != 0)
      emit(Level::kWarn, "could not remove a gateway staging file", {{"error", io_text(errno)}});
    else
      ++removed;
  }
  if (removed > 0)
    emit(Level::kInfo, "removed gateway staging files no live fetch holds",
         {{"removed", std::to_string(removed)}});
}

// ---- staging files ----------------------------------------------------------------

CkptResult<StagedShard> StagedShard::create(const fs::path& dir, std::string_view uri) {
  if (auto ok = ensure_private_dir(dir, "shard staging"); !ok) return fail(ok.error());
  sweep_staging(dir);
  std::string stem = staging_stem(uri);
  for (int attempt = 0; attempt < 17; ++attempt) {
    uint64_t seq = g_stage_seq.fetch_add(1);
    std::string name = fmt::format("{}.{}.{}.part", stem, ::getpid(), seq);
    if (auto ok = store::screen_uri(name); !ok)
      return fail(CkptError(ok.error()).wrap("stage shard path"));
    fs::path path = dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      int e = errno;
      if (e == EEXIST && attempt < 16) continue;
      return fail(CkptError(IoFailure{std::error_code(e, std::generic_category())})
                      .wrap(fmt::format("create shard staging {}", path.string())));
    }
    UniqueFd file(fd);
    bool unsupported = false;
    if (!try_lock(file.get(), true, &unsupported)) {
      ::unlink(path.c_str());
      return fail_text(fmt::format("shard staging {} is held by another process", path.string()));
    }
    return StagedShard(std::move(path), std::move(file));
  }
  return fail_text("create shard staging: no free name");
}

StagedShard::~StagedShard() {
  if (!path_.empty() && file_.get() >= 0) ::unlink(path_.c_str());
}

boost::asio::awaitable<CkptResult<void>> StagedShard::fetch_with(
    store::HttpStore& gateway, std::string uri, store::TeeWriter tee,
    std::shared_ptr<ReadSizedHook> hook) {
  int writer = ::dup(file_.get());
  if (writer < 0)
    co_return fail(CkptError(IoFailure{std::error_code(errno, std::generic_category())})
                       .wrap("clone shard staging file"));
  auto r = co_await gateway.get_into_file_tee_sized(uri, UniqueFd(writer), std::move(tee),
                                                    std::move(hook));
  if (!r) co_return fail(CkptError(r.error()).wrap(fmt::format("stage shard {}", uri)));
  co_return CkptResult<void>{};
}

boost::asio::awaitable<CkptResult<ObjectDigest>> StagedShard::fetch_digested(
    store::HttpStore& gateway, std::string uri, std::shared_ptr<ReadSizedHook> hook) {
  auto hasher = std::make_shared<crypto::Sha256>();
  store::TeeWriter tee = [hasher](std::span<const uint8_t> b) { hasher->update(b); };
  auto r = co_await fetch_with(gateway, std::move(uri), std::move(tee), std::move(hook));
  if (!r) co_return fail(r.error());
  co_return ObjectDigest::from_bytes(hasher->finish());
}

}  // namespace quorvane::node::checkpoint
