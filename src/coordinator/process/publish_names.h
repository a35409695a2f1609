// What an adapter publication checks before it publishes: the public name's
// rules, the save handle it publishes from, and the per-(model, name) lock
// that runs the publications of one pair one at a time.
//
//   if (auto rule = check_public_name("my-lora")) ...      // the broken rule
//   auto src = parse_adapter_uri("vyre://<job>/adapters/best");
//   auto lock = locks.acquire({"qwen3-8b", "my-lora"});    // then co_await lock->async_lock
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "coordinator/state/fifo_mutex.h"
#include "protocol/ids.h"

namespace quorvane::coordinator {

// The first rule a public name breaks: 0 length 1 to 64 bytes; 1 only a-z,
// 0-9, '.', '_', '-'; 2 first character a letter or digit; 3 at least one
// letter a-z. None when the name is acceptable.
std::optional<uint8_t> check_public_name(std::string_view name);

// A refused public name: a broken name rule, or a published-name table that
// cannot be read.
struct NameRefused {
  enum class Kind : uint8_t { kInvalidName, kUnreadableTable };
  Kind kind = Kind::kInvalidName;
  uint8_t rule = 0;  // kInvalidName
  std::string display() const;
};

// A save handle that is not a LoRA save's handle.
struct AdapterSourceRefused {
  std::string display() const {
    return "a source is a LoRA save's handle: vyre://<job>/adapters/<name>";
  }
};

struct AdapterSource {
  protocol::JobId job;
  std::string save;
};

// "vyre://<job>/adapters/<name>" with a UUID job and a name that is neither
// empty nor "__resume__" and holds no "/".
std::expected<AdapterSource, AdapterSourceRefused> parse_adapter_uri(std::string_view text);

// The per-(base model, public name) publication locks. An entry lives while
// a publication of its pair holds or waits for it.
class PublishLocks {
 public:
  using Key = std::pair<std::string, std::string>;
  // The pair's lock (created when absent); one reference per publication.
  std::shared_ptr<FifoMutex> acquire(const Key& key);
  // Drops the entry when only the table and `mine` hold it, then `mine`.
  void release(const Key& key, std::shared_ptr<FifoMutex>& mine);
  bool contains(const Key& key) const;

 private:
  mutable std::mutex mu_;  // one map operation at a time, never across a wait
  std::map<Key, std::shared_ptr<FifoMutex>> locks_;
};

}  // namespace quorvane::coordinator
