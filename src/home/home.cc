#include "home/home.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::home {
namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Path components with empty ones (a trailing separator) removed.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

constexpr std::array<std::string_view, 4> kPrivateTop = {"keys", "node", "desktop", "state"};

// mkdir -p with mode 0700 for the directories it creates.
std::error_code create_dirs(const fs::path& path) {
  fs::path prefix;
  for (const auto& c : path) {
    if (c.empty()) continue;
    prefix /= c;
    if (c == "/" || c == "." || c == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    return {err, std::generic_category()};
  }
  return {};
}

}  // namespace

fs::path home() {
  if (const char* v = std::getenv("QUORVANE_HOME"); v != nullptr && !is_blank(v)) {
    return fs::path(v);
  }
  if (const char* h = std::getenv("HOME"); h != nullptr) return fs::path(h) / ".quorvane";
  return fs::path(".quorvane");
}

fs::path node_dir() { return home() / "node"; }
fs::path models() { return home() / "models"; }
fs::path checkpoints() { return home() / "checkpoints"; }
fs::path node_key_path() { return home() / "node" / "key"; }
fs::path app_attest_socket() { return home() / "desktop" / "app-attest.sock"; }
fs::path config_path() { return home() / "config.toml"; }

std::expected<fs::path, HomeError> ensure(fs::path path) {
  const fs::path base = home();
  const auto base_parts = components(base);
  const auto parts = components(path);
  bool inside = parts.size() >= base_parts.size();
  for (size_t i = 0; inside && i < base_parts.size(); ++i) inside = parts[i] == base_parts[i];

  std::optional<fs::path> private_top;
  if (inside) {
    fs::path rel;
    for (size_t i = base_parts.size(); i < parts.size(); ++i) rel /= parts[i];
    for (size_t i = base_parts.size(); i < parts.size(); ++i) {
      if (parts[i] == ".." || parts[i].has_root_name() || parts[i].has_root_directory()) {
        return std::unexpected(HomeError::invalid_input(fmt::format(
            "refusing {}: {}", (base / rel).string(), "a `..` leaves the quorvane home")));
      }
    }
    fs::path prefix = base;
    for (size_t i = base_parts.size(); i < parts.size(); ++i) {
      prefix /= parts[i];
      if (parts[i] == ".") continue;
      std::error_code ec;
      const auto st = fs::symlink_status(prefix, ec);
      if (ec) {
        if (ec == std::errc::no_such_file_or_directory) break;
        return std::unexpected(HomeError::io(ec));
      }
      if (st.type() == fs::file_type::not_found) break;
      if (st.type() == fs::file_type::symlink) {
        return std::unexpected(HomeError::invalid_input(
            fmt::format("refusing {}: {}", prefix.string(), "a symlink inside the quorvane home")));
      }
    }
    // The first ordinary component decides whether the tree is private.
    for (size_t i = base_parts.size(); i < parts.size(); ++i) {
      if (parts[i] == ".") continue;
      for (auto name : kPrivateTop) {
        if (parts[i] == fs::path(name)) private_top = base / parts[i];
      }
      break;
    }
  }

  if (auto ec = create_dirs(path)) return std::unexpected(HomeError::io(ec));

  if (private_top) {
    struct stat st {};
    if (::stat(private_top->c_str(), &st) != 0) {
      return std::unexpected(HomeError::io({errno, std::generic_category()}));
    }
    const mode_t mode = st.st_mode & 07777;
    if ((mode & 0077) != 0 && ::chmod(private_top->c_str(), mode & ~mode_t{0077}) != 0) {
      return std::unexpected(HomeError::io({errno, std::generic_category()}));
    }
  }
  return path;
}

std::expected<fs::path, HomeError> home_join(const fs::path& base, std::string_view name) {
  auto refuse = [&] {
    return std::unexpected(HomeError::invalid_input(
        fmt::format("{} is not a name under {}: `..`, absolute and drive-prefixed paths, empty "
                    "names, `:`, `\\` and NUL are refused",
                    debug_quoted(name), base.string())));
  };
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return refuse();
  const fs::path rel{std::string(name)};
  if (rel.has_root_directory() || rel.has_root_name()) return refuse();
  bool ordinary = false;
  for (const auto& c : rel) {
    if (c == "..") return refuse();
    if (!c.empty() && c != ".") ordinary = true;
  }
  if (!ordinary) return refuse();
  return base / rel;
}

fs::path normalize_lexically(const fs::path& p) {
  if (p.empty()) return p;
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::current_path(ec) / p;
  if (ec) return p;
  fs::path out;
  for (const auto& c : abs) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= c;
  }
  return out;
}

fs::path default_state_base(const fs::path& checkpoint_dir) {
  const fs::path store = normalize_lexically(checkpoint_dir);
  if (store == normalize_lexically(checkpoints())) return home() / "state";
  std::string text = store.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text + "-state");
}

void config_io_panic(const fs::path& path, const HomeError& error) {
  const std::string line = fmt::format("read {}: {}\n", path.string(), error.message());
  std::fflush(stdout);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace quorvane::home
