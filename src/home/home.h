// Where quorvane keeps its per-user files, and the one way to create a
// directory there.
//
//   std::filesystem::path dir = home::node_dir();      // computes, creates nothing
//   auto made = home::ensure(dir / "attestation");     // refuses `..` and symlinks
//   if (!made) fail(made.error().message());
//
// Every function reads the environment again on each call; nothing is cached.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "home/home_error.h"

namespace quorvane::home {

// `$QUORVANE_HOME` when it is set and not blank (used exactly as set), else
// `$HOME/.quorvane`, else the relative `.quorvane`. Never fails.
std::filesystem::path home();

std::filesystem::path node_dir();           // <home>/node
std::filesystem::path models();             // <home>/models
std::filesystem::path checkpoints();        // <home>/checkpoints
std::filesystem::path node_key_path();      // <home>/node/key
std::filesystem::path app_attest_socket();  // <home>/desktop/app-attest.sock
std::filesystem::path config_path();        // <home>/config.toml

// Creates the directory `path` and its missing parents (new directories get
// mode 0700 under the umask) and returns it. Inside the home it first refuses
// a `..` component ("refusing <path>: a `..` leaves the quorvane home") and a
// symbolic link at any level below the home ("refusing <prefix>: a symlink
// inside the quorvane home"), creating nothing; below `keys`, `node`,
// `desktop` or `state` it also clears the group and other bits of that
// top-level directory. Creation and permission errors are returned as kIo.
std::expected<std::filesystem::path, HomeError> ensure(std::filesystem::path path);

// `base / name` for a user-given relative name. Refuses (kInvalidInput) names
// with `\`, `:` or NUL, names without an ordinary component, absolute names
// and any `..` component. Creates nothing.
std::expected<std::filesystem::path, HomeError> home_join(const std::filesystem::path& base,
                                                          std::string_view name);

// The coordinator state base that goes with a checkpoint store: `<home>/state`
// for the home's own `checkpoints`, else the store's lexically normalised
// absolute path with "-state" appended to its last component.
std::filesystem::path default_state_base(const std::filesystem::path& checkpoint_dir);

// Lexical normalisation used by default_state_base: absolute against the
// current directory, `.` dropped, each `..` removes the previous component.
std::filesystem::path normalize_lexically(const std::filesystem::path& p);

// Ends the process after printing "read <path>: <error>" on standard error.
// For callers that cannot receive an error from reading config.toml.
[[noreturn]] void config_io_panic(const std::filesystem::path& path, const HomeError& error);

}  // namespace quorvane::home
