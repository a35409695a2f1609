#include "store/object_key.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <vector>

namespace quorvane::store {
namespace {

constexpr std::string_view kReducerSuffix = ".reducer";

std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find('/', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string_view kind_segment(bool adapters) { return adapters ? "adapters" : "weights"; }

// An unsigned decimal with at most one leading "+", within `max`.
template <class T>
std::optional<T> parse_uint(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

template <class T>
std::optional<T> field(std::string_view seg, std::string_view label) {
  if (!seg.starts_with(label)) return std::nullopt;
  return parse_uint<T>(seg.substr(label.size()));
}

std::optional<bool> parse_kind(std::string_view seg) {
  if (seg == "weights") return false;
  if (seg == "adapters") return true;
  return std::nullopt;
}

std::optional<std::string_view> strip_bin(std::string_view seg) {
  if (!seg.ends_with(".bin")) return std::nullopt;
  return seg.substr(0, seg.size() - 4);
}

}  // namespace

StoreResult<void> screen_uri(std::string_view key) {
  bool bad = key.starts_with('/') || key.find("//") != std::string_view::npos;
  if (!bad) {
    for (auto seg : split_slash(key)) {
      if (seg == "." || seg == "..") {
        bad = true;
        break;
      }
    }
  }
  if (bad) return std::unexpected(StoreError::uri_escapes_root(std::string(key)));
  return {};
}

StoreResult<void> screen_checkpoint_name(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return std::unexpected(StoreError::uri_escapes_root(std::string(name)));
  }
  if (name == kResumeName) return std::unexpected(StoreError::reserved_name(std::string(name)));
  return {};
}

StoreResult<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                             std::string_view key) {
  if (auto ok = screen_uri(key); !ok) return std::unexpected(ok.error());
  return root / std::filesystem::path(std::string(key));
}

std::string named_shard_uri(std::string_view job, bool adapters, std::string_view name,
                            uint64_t version, uint32_t stage, uint32_t replica) {
  return fmt::format("{}/{}/{}/v={}/stage={}/replica={}.bin", job, kind_segment(adapters), name,
                     version, stage, replica);
}

std::string resume_step_prefix(std::string_view job, bool adapters, uint64_t epoch, uint64_t step) {
  return fmt::format("{}/{}/{}/e={}/step={}", job, kind_segment(adapters), kResumeName, epoch,
                     step);
}

std::string resume_shard_uri(std::string_view job, bool adapters, uint64_t epoch, uint64_t step,
                             uint32_t stage, uint32_t replica) {
  return fmt::format("{}/stage={}/replica={}.bin", resume_step_prefix(job, adapters, epoch, step),
                     stage, replica);
}

std::string import_shard_uri(std::string_view job, uint32_t stage, uint32_t replica) {
  return fmt::format("{}/import/stage={}/replica={}.bin", job, stage, replica);
}

std::string NodeObjectKey::to_uri() const {
  std::string out;
  if (auto* e = std::get_if<EpochShape>(&shape)) {
    out = fmt::format("{}/stage={}/replica={}/epoch={}/step={}.bin", job, stage, replica, e->epoch,
                      e->step);
  } else if (auto* r = std::get_if<ResumeShape>(&shape)) {
    out = resume_shard_uri(job, r->adapters, r->epoch, r->step, stage, replica);
  } else {
    auto& n = std::get<NamedShape>(shape);
    out = named_shard_uri(job, n.adapters, n.name, n.version, stage, replica);
  }
  if (reducer) out += kReducerSuffix;
  return out;
}

std::optional<NodeObjectKey> parse_node_object_key(std::string_view key) {
  NodeObjectKey k;
  std::string_view rest = key;
  if (key.size() >= kReducerSuffix.size() && key.ends_with(kReducerSuffix)) {
    rest.remove_suffix(kReducerSuffix.size());
    k.reducer = true;
  }
  auto seg = split_slash(rest);
  if (seg.size() < 2) return std::nullopt;
  k.job = std::string(seg[0]);
  if (seg.size() == 7) {
    auto adapters = parse_kind(seg[1]);
    if (!adapters || seg[2] != kResumeName) return std::nullopt;
    auto epoch = field<uint64_t>(seg[3], "e=");
    auto step = field<uint64_t>(seg[4], "step=");
    auto stage = field<uint32_t>(seg[5], "stage=");
    auto last = strip_bin(seg[6]);
    if (!epoch || !step || !stage || !last) return std::nullopt;
    auto replica = field<uint32_t>(*last, "replica=");
    if (!replica) return std::nullopt;
    k.stage = *stage;
    k.replica = *replica;
    k.shape = ResumeShape{*adapters, *epoch, *step};
  } else if (seg.size() == 6) {
    auto adapters = parse_kind(seg[1]);
    auto version = field<uint64_t>(seg[3], "v=");
    auto stage = field<uint32_t>(seg[4], "stage=");
    auto last = strip_bin(seg[5]);
    if (!adapters || !version || !stage || !last) return std::nullopt;
    auto replica = field<uint32_t>(*last, "replica=");
    if (!replica) return std::nullopt;
    k.stage = *stage;
    k.replica = *replica;
    k.shape = NamedShape{*adapters, std::string(seg[2]), *version};
  } else if (seg.size() == 5) {
    auto stage = field<uint32_t>(seg[1], "stage=");
    auto replica = field<uint32_t>(seg[2], "replica=");
    auto epoch = field<uint64_t>(seg[3], "epoch=");
    auto last = strip_bin(seg[4]);
    if (!stage || !replica || !epoch || !last) return std::nullopt;
    auto step = field<uint64_t>(*last, "step=");
    if (!step) return std::nullopt;
    k.stage = *stage;
    k.replica = *replica;
    k.shape = EpochShape{*epoch, *step};
  } else {
    return std::nullopt;
  }
  if (!screen_uri(key)) return std::nullopt;
  if (auto* n = std::get_if<NamedShape>(&k.shape)) {
    if (n->name.empty() || n->name == kResumeName) return std::nullopt;
  }
  if (k.to_uri() != key) return std::nullopt;
  return k;
}

bool is_versioned_save_key(std::string_view key) {
  auto k = parse_node_object_key(key);
  return k && std::holds_alternative<NamedShape>(k->shape);
}

}  // namespace quorvane::store
