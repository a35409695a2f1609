#include "coordinator/process/publish_names.h"

#include <fmt/format.h>

namespace quorvane::coordinator {

std::optional<uint8_t> check_public_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return 0;
  bool letter = false;
  for (char c : name) {
    bool lower = c >= 'a' && c <= 'z';
    bool digit = c >= '0' && c <= '9';
    if (!lower && !digit && c != '.' && c != '_' && c != '-') return 1;
    letter = letter || lower;
  }
  char first = name.front();
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return 2;
  if (!letter) return 3;
  return std::nullopt;
}

std::string NameRefused::display() const {
  if (kind == Kind::kUnreadableTable) return "the published-name table cannot be read; retry";
  static constexpr const char* kRules[] = {
      "a public name is 1 to 64 bytes long",
      "a public name uses only a-z, 0-9, '.', '_' and '-'",
      "a public name starts with a letter or a digit",
      "a public name holds at least one letter a-z",
  };
  return fmt::format("invalid public name: {}", kRules[rule < 4 ? rule : 0]);
}

std::expected<AdapterSource, AdapterSourceRefused> parse_adapter_uri(std::string_view text) {
  constexpr std::string_view kScheme = "vyre://";
  constexpr std::string_view kAdapters = "/adapters/";
  if (!text.starts_with(kScheme)) return std::unexpected(AdapterSourceRefused{});
  text.remove_prefix(kScheme.size());
  size_t at = text.find(kAdapters);
  if (at == std::string_view::npos) return std::unexpected(AdapterSourceRefused{});
  auto job = protocol::JobId::parse(text.substr(0, at));
  std::string_view save = text.substr(at + kAdapters.size());
  if (!job || save.empty() || save == "__resume__" || save.find('/') != std::string_view::npos) {
    return std::unexpected(AdapterSourceRefused{});
  }
  return AdapterSource{*job, std::string(save)};
}

std::shared_ptr<FifoMutex> PublishLocks::acquire(const Key& key) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<FifoMutex>();
  return slot;
}

void PublishLocks::release(const Key& key, std::shared_ptr<FifoMutex>& mine) {
  {
    std::lock_guard lock(mu_);
    auto it = locks_.find(key);
    if (it != locks_.end() && it->second.use_count() == 2 && it->second == mine) locks_.erase(it);
  }
  mine.reset();
}

bool PublishLocks::contains(const Key& key) const {
  std::lock_guard lock(mu_);
  return locks_.contains(key);
}

}  // namespace quorvane::coordinator
