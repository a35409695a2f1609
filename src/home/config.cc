#include "home/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "home/home.h"

namespace quorvane::home {
namespace fs = std::filesystem;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view strip_all(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool has_control_or_quote(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'') return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

std::string entry_line(const std::string& key, const std::string& value) {
  return fmt::format("{} = \"{}\"", key, value);
}

std::atomic<uint64_t> tmp_counter{0};

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<ConfigLine> scan_config(std::string_view text) {
  std::vector<ConfigLine> lines;
  bool in_section = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    ConfigLine line;
    line.raw = text.substr(pos, end - pos);
    pos = end;
    const std::string_view t = trim(line.raw);
    if (!t.empty() && t.front() == '[') in_section = true;
    line.in_section = in_section;
    line.blank = t.empty();
    if (!line.blank && !in_section && t.front() != '#') {
      if (const size_t eq = t.find('='); eq != std::string_view::npos) {
        std::string_view value = strip_all(strip_all(trim(t.substr(eq + 1)), '"'), '\'');
        line.entry.emplace(std::string(trim(t.substr(0, eq))), std::string(value));
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

ConfigMap parse_config(std::string_view text) {
  ConfigMap map;
  for (auto& line : scan_config(text)) {
    if (line.entry) map[line.entry->first] = line.entry->second;
  }
  return map;
}

std::string serialize_config(const ConfigMap& map) {
  std::string out(kConfigHeader);
  out += '\n';
  for (const auto& [k, v] : map) {
    out += entry_line(k, v);
    out += '\n';
  }
  return out;
}

void append_missing(std::string& out, const ConfigMap& wanted, const std::set<std::string>& written,
                    std::string_view eol) {
  bool first = true;
  for (const auto& [k, v] : wanted) {
    if (written.contains(k)) continue;
    if (first && !out.empty() && out.back() != '\n') out += eol;
    first = false;
    out += entry_line(k, v);
    out += eol;
  }
}

std::expected<void, HomeError> validate_rendered(const fs::path& path, std::string_view text,
                                                 const ConfigMap& expected) {
  const ConfigMap got = parse_config(text);
  if (got == expected) return {};
  std::string offender = "<unknown>";
  bool found = false;
  for (const auto& [k, v] : expected) {
    auto it = got.find(k);
    if (it == got.end() || it->second != v) {
      offender = debug_quoted(k);
      found = true;
      break;
    }
  }
  if (!found) {
    for (const auto& [k, v] : got) {
      if (!expected.contains(k)) {
        offender = debug_quoted(k) + " (injected)";
        break;
      }
    }
  }
  return std::unexpected(HomeError::invalid_input(fmt::format(
      "config entry {} cannot be written back to {} unchanged \xe2\x80\x94 the flat `key = "
      "\"value\"` format has no escaping. Remove or repair that line to continue.",
      offender, path.string())));
}

std::string rewrite_config(std::string_view old_text, const ConfigMap& wanted) {
  const auto lines = scan_config(old_text);
  const std::string_view eol =
      old_text.find("\r\n") != std::string_view::npos ? std::string_view("\r\n") : "\n";
  size_t insert_at = 0;
  bool any_entry = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].entry) insert_at = i + 1, any_entry = true;
  }
  if (!any_entry) {
    while (insert_at < lines.size() && !lines[insert_at].blank && !lines[insert_at].in_section) {
      ++insert_at;
    }
  }
  std::string out;
  std::set<std::string> written;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == insert_at) append_missing(out, wanted, written, eol);
    const auto& line = lines[i];
    auto it = line.entry ? wanted.find(line.entry->first) : wanted.end();
    if (it == wanted.end()) {
      out += line.raw;
      continue;
    }
    size_t lead = 0;
    while (lead < line.raw.size() && is_space(line.raw[lead]) && line.raw[lead] != '\n') ++lead;
    out += line.raw.substr(0, lead);
    out += entry_line(it->first, it->second);
    if (line.raw.ends_with("\r\n")) {
      out += "\r\n";
    } else if (line.raw.ends_with('\n')) {
      out += '\n';
    }
    written.insert(it->first);
  }
  if (insert_at >= lines.size()) append_missing(out, wanted, written, eol);
  return out;
}

std::expected<void, HomeError> write_config_text_at(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    if (auto r = ensure(path.parent_path()); !r) return std::unexpected(r.error());
  }
  std::string name = path.filename().string();
  if (!valid_utf8(name)) name = "config.toml";
  int fd = -1;
  fs::path tmp;
  std::error_code err;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const uint64_t n = tmp_counter.fetch_add(1);
    tmp = path.parent_path() / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), n);
    fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    err = last_error();
    if (errno != EEXIST) return std::unexpected(HomeError::io(err));
  }
  if (fd < 0) return std::unexpected(HomeError::io(err));
  auto fail = [&](std::error_code ec) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(HomeError::io(ec));
  };
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(last_error());
    if (w == 0) return fail(std::make_error_code(std::errc::io_error));
    done += static_cast<size_t>(w);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(last_error());
  }
  if (::close(fd) != 0) {
    const auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(HomeError::io(ec));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(HomeError::io(ec));
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    while (::fsync(dfd) != 0 && errno == EINTR) {
    }
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, HomeError> read_config_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(HomeError::io(last_error()));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(HomeError::io(ec));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!valid_utf8(text)) {
    return std::unexpected(HomeError{HomeErrorKind::kIo, "stream did not contain valid UTF-8",
                                     std::make_error_code(std::errc::illegal_byte_sequence)});
  }
  return text;
}

std::expected<std::string, HomeError> normalize_target(std::string_view target) {
  const std::string_view t = trim(target);
  if (has_control_or_quote(t)) {
    return std::unexpected(
        HomeError::invalid_input("config values must not contain quotes or control characters"));
  }
  if (t == "local" || t == "global" || (t.starts_with("ws://") && t.size() > 5) ||
      (t.starts_with("wss://") && t.size() > 6)) {
    return std::string(t);
  }
  return std::unexpected(HomeError::invalid_input(fmt::format(
      "invalid target {}: expected local, global, or a ws://|wss:// URL", debug_quoted(t))));
}

std::optional<std::string> normalized_ws_url(std::string_view text) {
  const std::string_view t = trim(text);
  if ((t.starts_with("ws://") && t.size() > 5) || (t.starts_with("wss://") && t.size() > 6)) {
    return std::string(t);
  }
  return std::nullopt;
}

std::expected<void, HomeError> set_active_target_at(const fs::path& config_path,
                                                    std::string_view target) {
  auto norm = normalize_target(target);
  if (!norm) return std::unexpected(norm.error());
  const ConfigMap wanted{{"target", *norm}};
  auto text = read_config_text(config_path);
  if (!text) return std::unexpected(text.error());
  std::string rendered;
  ConfigMap expected;
  if (text->empty()) {
    rendered = serialize_config(wanted);
    expected = wanted;
  } else {
    expected = parse_config(*text);
    expected["target"] = *norm;
    rendered = rewrite_config(*text, wanted);
  }
  if (auto v = validate_rendered(config_path, rendered, expected); !v) return v;
  return write_config_text_at(config_path, rendered);
}

std::expected<void, HomeError> set_active_target(std::string_view target) {
  return set_active_target_at(config_path(), target);
}

std::expected<std::string, HomeError> resolve_ws_at(const fs::path& config_path,
                                                    std::string_view target) {
  const std::string_view t = trim(target);
  if (t.empty()) return std::string();
  if (t == "local") return std::string(kLocalCoordinatorUrl);
  if (t == "global") {
    auto text = read_config_text(config_path);
    if (!text) return std::unexpected(text.error());
    if (auto env = env_text("QUORVANE_GLOBAL_URL")) {
      if (auto url = normalized_ws_url(*env)) return *url;
    }
    const ConfigMap map = parse_config(*text);
    if (auto it = map.find("global_url"); it != map.end()) {
      if (auto url = normalized_ws_url(it->second)) return *url;
    }
    return std::string(kGlobalCoordinatorUrl);
  }
  return std::string(t);
}

std::expected<std::string, HomeError> resolve_active_ws_at(const fs::path& config_path) {
  if (auto env = env_text("QUORVANE_URL")) {
    if (auto url = normalized_ws_url(*env)) return *url;
  }
  auto text = read_config_text(config_path);
  if (!text) return std::unexpected(text.error());
  const ConfigMap map = parse_config(*text);
  std::string target = "local";
  if (auto it = map.find("target"); it != map.end()) {
    if (auto norm = normalize_target(it->second)) target = *norm;
  }
  return resolve_ws_at(config_path, target);
}

std::string resolve_ws(std::string_view target) {
  const fs::path path = config_path();
  auto r = resolve_ws_at(path, target);
  if (!r) config_io_panic(path, r.error());
  return *r;
}

std::string resolve_coordinator(const std::optional<std::string>& target) {
  const fs::path path = config_path();
  auto r =
      target && !trim(*target).empty() ? resolve_ws_at(path, *target) : resolve_active_ws_at(path);
  if (!r) config_io_panic(path, r.error());
  return *r;
}

std::optional<std::string> http_origin(std::string_view ws_url) {
  std::string_view t = trim(ws_url);
  std::string_view scheme;
  if (t.starts_with("wss://")) {
    scheme = "https", t.remove_prefix(6);
  } else if (t.starts_with("ws://")) {
    scheme = "http", t.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const std::string_view host = t.substr(0, t.find('/'));
  if (host.empty()) return std::nullopt;
  return fmt::format("{}://{}", scheme, host);
}

std::optional<std::string> policy_origin(std::string_view ws_url) {
  if (auto env = env_text("QUORVANE_COORDINATOR_HTTP"); env && !trim(*env).empty()) {
    std::string_view v = trim(*env);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    return std::string(v);
  }
  return http_origin(ws_url);
}

std::optional<std::string> app_attest_coordinator(std::string_view url) {
  std::string_view u = url;
  if (u.ends_with('/')) u.remove_suffix(1);
  if (u == kGlobalCoordinatorUrl) return std::string(kGlobalCoordinatorUrl);
  return std::nullopt;
}

}  // namespace quorvane::home
