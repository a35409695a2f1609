// TtlMap<K, V>: a hash map whose entries expire after a time to live and whose
// size is capped. A new key meeting a full map first sweeps out expired
// entries and then, if still full, evicts the entry closest to expiry.
//
//   TtlMap<NodeId, Claim> claims(/*ttl_secs=*/30, /*cap=*/4096);
//   claims.insert(node, claim, now);            // expires at now + 30
//   if (const Claim* c = claims.get(node, now)) ...
//   for (auto& [k, v] : claims.take_expired(now)) ...
//
// Times are whole seconds on one clock for every call on a map (the
// coordinator passes Clock::now_unix_secs()). An entry is live while
// now < expires_at. The map has no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::coordinator {

namespace internal {

// A random per-map seed mixed into the key's hash, so that which entry a
// tie-break meets first cannot be steered by chosen keys.
uint64_t fresh_hash_seed();

template <class K, class Hash>
struct SeededHash {
  uint64_t seed = 0;
  size_t operator()(const K& k) const {
    uint64_t x = static_cast<uint64_t>(Hash{}(k)) ^ seed;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return static_cast<size_t>(x);
  }
};

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = a + b;
  return r < a ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace internal

template <class K, class V, class Hash = std::hash<K>>
class TtlMap {
 public:
  struct Entry {
    V value;
    uint64_t expires_at = 0;
  };

  // Both values are raised to at least 1.
  TtlMap(uint64_t ttl_secs, size_t cap)
      : entries_(0, internal::SeededHash<K, Hash>{internal::fresh_hash_seed()}),
        ttl_secs_(ttl_secs < 1 ? 1 : ttl_secs),
        cap_(cap < 1 ? 1 : cap) {}

  uint64_t ttl_secs() const { return ttl_secs_; }
  size_t cap() const { return cap_; }
  // Entries held, expired ones not yet removed included.
  size_t size() const { return entries_.size(); }

  // Stores `value` under `key`, expiring at now + max(ttl, 1) (saturating).
  // An existing key (live or expired) is overwritten and nothing is evicted;
  // a new key is always stored, displacing at most one entry.
  void insert_for(K key, V value, uint64_t now, uint64_t ttl) {
    uint64_t expires_at = internal::saturating_add(now, ttl < 1 ? 1 : ttl);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      it->second = Entry{std::move(value), expires_at};
      return;
    }
    if (entries_.size() >= cap_) {
      std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires_at <= now; });
      if (entries_.size() >= cap_) {
        auto victim = entries_.begin();
        for (auto e = entries_.begin(); e != entries_.end(); ++e) {
          if (e->second.expires_at < victim->second.expires_at) victim = e;
        }
        entries_.erase(victim);
      }
    }
    entries_.emplace(std::move(key), Entry{std::move(value), expires_at});
  }

  void insert(K key, V value, uint64_t now) {
    insert_for(std::move(key), std::move(value), now, ttl_secs_);
  }

  // The value while its entry is live; nullptr otherwise (an expired entry
  // stays in the map).
  const V* get(const K& key, uint64_t now) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires_at <= now) return nullptr;
    return &it->second.value;
  }
  V* get_mut(const K& key, uint64_t now) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires_at <= now) return nullptr;
    return &it->second.value;
  }
  bool contains_live(const K& key, uint64_t now) const { return get(key, now) != nullptr; }

  // Removes the key's entry, live or expired.
  std::optional<V> remove(const K& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second.value));
    entries_.erase(it);
    return v;
  }

  // Visits the live entries (key, value) in the map's order, without change.
  template <class F>
  void iter_live(uint64_t now, F&& visit) const {
    for (const auto& [k, e] : entries_) {
      if (e.expires_at > now) visit(k, e.value);
    }
  }

  // Removes every expired entry and returns them.
  std::vector<std::pair<K, V>> take_expired(uint64_t now) {
    std::vector<K> keys;
    for (const auto& [k, e] : entries_) {
      if (e.expires_at <= now) keys.push_back(k);
    }
    std::vector<std::pair<K, V>> out;
    out.reserve(keys.size());
    for (auto& k : keys) {
      auto it = entries_.find(k);
      out.emplace_back(std::move(k), std::move(it->second.value));
      entries_.erase(it);
    }
    return out;
  }

  // The stored expiry of a key (live or expired), for inspection.
  std::optional<uint64_t> expires_at(const K& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.expires_at;
  }

 private:
  std::unordered_map<K, Entry, internal::SeededHash<K, Hash>> entries_;
  uint64_t ttl_secs_;
  size_t cap_;
};

}  // namespace quorvane::coordinator
