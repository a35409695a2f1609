// config.toml: the command line's flat `key = "value"` file with the active
// coordinator target, and the resolvers that turn a target into a URL.
//
//   home::set_active_target("global");                      // rewrites config.toml durably
//   std::string ws = home::resolve_coordinator(std::nullopt); // flag > $QUORVANE_URL > file >
//   local auto origin = home::http_origin(ws);                     // "wss://h:1/x" ->
//   "https://h:1"
//
// The file is rewritten in place: comments, blank lines, unknown keys, the
// section part (everything from the first `[` line on), key order and line
// endings survive; it is written to a unique temporary file with mode 0600,
// flushed and renamed over the old one.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "home/home_error.h"

namespace quorvane::home {

// The built-in address of the public global coordinator.
inline constexpr std::string_view kGlobalCoordinatorUrl = "wss://global.quorvane.net";
// The WebSocket port of a coordinator on this machine (the target `local`).
inline constexpr std::string_view kLocalCoordinatorUrl = "ws://127.0.0.1:7070";
inline constexpr std::string_view kConfigHeader =
    "# QuorVane config \xe2\x80\x94 managed by `quorvane use` / `quorvane login`.";

using ConfigMap = std::map<std::string, std::string>;

// One line of the file as the scanner sees it.
struct ConfigLine {
  std::string_view raw;  // the line with its terminator
  std::optional<std::pair<std::string, std::string>> entry;
  bool in_section = false;  // at or after the first line starting with `[`
  bool blank = false;
};

std::vector<ConfigLine> scan_config(std::string_view text);
// Entries of the flat part; the last of several equal keys wins.
ConfigMap parse_config(std::string_view text);
// The header line, then `key = "value"` per entry in key order.
std::string serialize_config(const ConfigMap& map);
// Appends `key = "value"<eol>` for every wanted key not in `written`; when it
// appends anything to a non-empty `out` that lacks a final line feed, it
// writes `eol` first.
void append_missing(std::string& out, const ConfigMap& wanted, const std::set<std::string>& written,
                    std::string_view eol);
// Nothing when parsing `text` gives exactly `expected`; otherwise an
// invalid-input error naming the first entry that would not survive.
std::expected<void, HomeError> validate_rendered(const std::filesystem::path& path,
                                                 std::string_view text, const ConfigMap& expected);
// The new text of `old_text` with every key of `wanted` set (see the header).
std::string rewrite_config(std::string_view old_text, const ConfigMap& wanted);
// Replaces `path` durably with `text` (mode 0600, temp file + fsync + rename).
std::expected<void, HomeError> write_config_text_at(const std::filesystem::path& path,
                                                    std::string_view text);
// The file's text; a missing file reads as empty, other errors are returned.
std::expected<std::string, HomeError> read_config_text(const std::filesystem::path& path);

// `local`, `global` or a ws://, wss:// URL with something after the scheme;
// trimmed. Quotes and control characters are refused.
std::expected<std::string, HomeError> normalize_target(std::string_view target);
// The text trimmed, when it is a ws:// or wss:// URL with more after the scheme.
std::optional<std::string> normalized_ws_url(std::string_view text);

// Stores `target` under `target` in `config_path` (set_active_target uses the
// home's config.toml).
std::expected<void, HomeError> set_active_target_at(const std::filesystem::path& config_path,
                                                    std::string_view target);
std::expected<void, HomeError> set_active_target(std::string_view target);

std::expected<std::string, HomeError> resolve_ws_at(const std::filesystem::path& config_path,
                                                    std::string_view target);
std::expected<std::string, HomeError> resolve_active_ws_at(
    const std::filesystem::path& config_path);
// As above on the home's config.toml; a read error ends the process.
std::string resolve_ws(std::string_view target);
std::string resolve_coordinator(const std::optional<std::string>& target);

std::optional<std::string> http_origin(std::string_view ws_url);
std::optional<std::string> policy_origin(std::string_view ws_url);
std::optional<std::string> app_attest_coordinator(std::string_view url);

std::string_view trim(std::string_view s);
// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace quorvane::home
