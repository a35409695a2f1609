#include "coordinator/options/state_base.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "home/home.h"

namespace quorvane::coordinator {

namespace fs = std::filesystem;

StateBaseLock::StateBaseLock(StateBaseLock&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

StateBaseLock::~StateBaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> effective_state_base(const CoordinatorConfig& config) {
  if (config.state_base) return config.state_base;
  return config.checkpoint_store_base;
}

fs::path lexical(const fs::path& path) {
  fs::path abs = path;
  if (!path.empty()) {
    std::error_code ec;
    const fs::path made = fs::absolute(path, ec);
    if (!ec) abs = made;
  }
  fs::path out;
  for (const fs::path& part : abs) {
    if (part == ".") continue;
    if (part == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    if (part.empty()) continue;
    out /= part;
  }
  return out;
}

fs::path resolved(const fs::path& path) {
  const fs::path lex = lexical(path);
  fs::path prefix = lex;
  while (true) {
    std::error_code ec;
    const fs::path canon = fs::canonical(prefix, ec);
    if (!ec) {
      const fs::path rest = lex.lexically_relative(prefix);
      return rest.empty() || rest == "." ? canon : canon / rest;
    }
    if (!prefix.has_relative_path()) return lex;
    prefix = prefix.parent_path();
  }
}

namespace {

bool starts_with(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

std::optional<StateBaseInStore> check_state_base(const CoordinatorConfig& config) {
  if (!config.state_base || !config.checkpoint_store_base) return std::nullopt;
  const StateBaseInStore conflict{*config.state_base, *config.checkpoint_store_base};
  const fs::path state(*config.state_base), store(*config.checkpoint_store_base);
  if (starts_with(lexical(state), lexical(store))) return conflict;
  if (starts_with(resolved(state), resolved(store))) return conflict;
  struct stat store_st {};
  if (::stat(store.c_str(), &store_st) != 0) return std::nullopt;
  fs::path at = lexical(state);
  while (true) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && st.st_dev == store_st.st_dev &&
        st.st_ino == store_st.st_ino) {
      return conflict;
    }
    if (!at.has_relative_path()) break;
    at = at.parent_path();
  }
  return std::nullopt;
}

std::optional<CallDeadlineOutOfRange> check_call_deadlines(const CoordinatorConfig& config) {
  if (config.queued_call_allowance_secs > kLongestCallBudgetSecs) {
    return CallDeadlineOutOfRange{"queued-call-allowance-secs", config.queued_call_allowance_secs,
                                  kLongestCallBudgetSecs};
  }
  if (config.save_deadline_secs && *config.save_deadline_secs > kLongestCallBudgetSecs) {
    return CallDeadlineOutOfRange{"save-deadline-secs", *config.save_deadline_secs,
                                  kLongestCallBudgetSecs};
  }
  return std::nullopt;
}

std::optional<ServingSourceConflict> check_serving_source(const CoordinatorConfig& config) {
  if (!config.serving_model_dir) return std::nullopt;
  static constexpr const char* kOneModel =
      "it serves --hf-model-dir, and a coordinator has one serving model";
  if (config.hf_serve_streamed) return ServingSourceConflict{"hf-serve-streamed", kOneModel};
  if (config.serve_artifact) return ServingSourceConflict{"serve-artifact", kOneModel};
  if (config.infer_from_checkpoint) {
    return ServingSourceConflict{"infer-from-checkpoint",
                                 "the launch checkpoint would serve every deployment, and the "
                                 "serving model would only change the tokenizer"};
  }
  return std::nullopt;
}

std::expected<void, StartError> run_start_checks(const CoordinatorConfig& config) {
  if (auto e = check_state_base(config)) return std::unexpected(StartError(*e));
  if (auto e = check_call_deadlines(config)) return std::unexpected(StartError(*e));
  if (auto e = check_serving_source(config)) return std::unexpected(StartError(*e));
  if (config.local_http_token && config.require_api_key) {
    return std::unexpected(StartError(LocalTokenWithRequiredKeys{}));
  }
  return {};
}

namespace {

int flock_now(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

// The kind of an operating-system error, as a short word.
std::string error_kind(int err) {
  switch (err) {
    case ENOLCK:
      return "no_locks";
    case ENOTSUP:
      return "unsupported";
    case EIO:
      return "io";
    case EBADF:
      return "bad_descriptor";
    case EINTR:
      return "interrupted";
    default:
      return "other";
  }
}

}  // namespace

std::expected<std::optional<StateBaseLock>, StartError> lock_state_base(
    const CoordinatorConfig& config) {
  return lock_state_base(config, flock_now);
}

std::expected<std::optional<StateBaseLock>, StartError> lock_state_base(
    const CoordinatorConfig& config, TryLock try_lock) {
  const std::optional<std::string> base = effective_state_base(config);
  if (!base) return std::optional<StateBaseLock>();
  if (auto made = home::ensure(*base); !made) {
    return std::unexpected(
        StartError(made.error().message()).context(fmt::format("create the state base {}", *base)));
  }
  const fs::path lock_path = fs::path(*base) / "coordinator.lock";
  // Only the coordinator's own user may open the lock file: a file others can
  // write lets any local user hold it and keep every coordinator from starting.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(StartError(fmt::format("{} (os error {})", std::strerror(errno), errno))
                               .context(fmt::format("open {}", lock_path.string())));
  }
  const int err = try_lock(fd);
  if (err == 0) return std::optional<StateBaseLock>(StateBaseLock(fd, lock_path));
  ::close(fd);
  if (err == EWOULDBLOCK || err == EAGAIN) {
    return std::unexpected(StartError(StateBaseLocked{*base, lock_path.string()}));
  }
  if (config.unguarded_state_base) {
    spdlog::warn(
        "the state base cannot be locked and --unguarded-state-base is set: running without the "
        "one-coordinator-per-state-base guard; run only one coordinator on it error_kind={}",
        error_kind(err));
    return std::optional<StateBaseLock>();
  }
  return std::unexpected(StartError(StateBaseLockFailed{
      lock_path.string(), fmt::format("{} (os error {})", std::strerror(err), err)}));
}

StartError with_remedy(StartError error, std::string_view remedy) {
  if (error.find<StateBaseLocked>() == nullptr) return error;
  return std::move(error).context(std::string(remedy));
}

fs::path checkpoint_wrap_key_path(const CoordinatorConfig& config) {
  if (config.checkpoint_wrap_key_path) return *config.checkpoint_wrap_key_path;
  return home::home() / "keys" / "checkpoint-wrap.key";
}

std::vector<std::string> open_default_warnings(const CoordinatorConfig& config) {
  std::vector<std::string> out;
  if (!config.require_api_key) {
    out.push_back(
        "--require-api-key is off: the inference routes serve requests that carry no API key or "
        "session — turn it on for a coordinator others can reach");
  }
  if (!config.require_blessed_stub) {
    out.push_back(
        "--require-blessed-stub is off: a node with a `stub` attestation is admitted whatever "
        "build it names — turn it on for a production pool");
  }
  if (config.local_admin) {
    out.push_back(
        "--local-admin is on: /v1/auth/local-admin hands out an admin session without a wallet "
        "login to any client that can reach the HTTP bind");
  }
  return out;
}

}  // namespace quorvane::coordinator
