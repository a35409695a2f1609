#include "coordinator/construct/published_models.h"

#include <spdlog/spdlog.h>

#include "wire/wire.h"

namespace quorvane::coordinator {

boost::asio::awaitable<std::expected<void, RegistryReadError>> ModelRegistry::load(
    store::Store& store) {
  auto got = co_await store.get(std::string(kPublishedModelsKey));
  if (!got) {
    if (got.error().kind == store::StoreError::Kind::kNotFound) {
      gate_.state.store(0, std::memory_order_release);
      co_return std::expected<void, RegistryReadError>{};
    }
    gate_.state.store(RegistryReadGate::kUnreadable, std::memory_order_release);
    co_return std::unexpected(RegistryReadError{got.error()});
  }
  std::string_view text(reinterpret_cast<const char*>(got->data()), got->size());
  auto parsed = wire::from_json<std::vector<PublishedModel>>(text);
  if (parsed) {
    restore(std::move(*parsed));
    co_return std::expected<void, RegistryReadError>{};
  }
  auto why = ParseFailure::of(parsed.error());
  auto kept =
      co_await set_aside_unreadable(store, std::string(kPublishedModelsKey), std::move(*got),
                                    why.reason, std::string(internal::kReadsAsAbsent));
  if (!kept) {
    gate_.state.store(RegistryReadGate::kUnreadable, std::memory_order_release);
    co_return std::unexpected(RegistryReadError{kept.error()});
  }
  restore({});
  co_return std::expected<void, RegistryReadError>{};
}

void ModelRegistry::restore(std::vector<PublishedModel> models) {
  std::lock_guard lock(mu_);
  gate_.state.store(0, std::memory_order_release);
  models_.clear();
  for (auto& m : models) {
    const char* field = nullptr;
    if (static_cast<uint64_t>(m.price.input_per_mtok) > kMaxRestoredPrice) {
      field = "input_per_mtok";
    } else if (static_cast<uint64_t>(m.price.cached_input_per_mtok) > kMaxRestoredPrice) {
      field = "cached_input_per_mtok";
    } else if (static_cast<uint64_t>(m.price.output_per_mtok) > kMaxRestoredPrice) {
      field = "output_per_mtok";
    }
    if (field != nullptr) {
      spdlog::warn(
          "dropping a snapshotted model whose asking price is out of range; model_id={} field={}",
          m.model_id, field);
      continue;
    }
    std::string id = m.model_id;
    models_.insert_or_assign(std::move(id), std::move(m));
  }
}

std::vector<PublishedModel> ModelRegistry::list_all() const {
  std::lock_guard lock(mu_);
  std::vector<PublishedModel> out;
  out.reserve(models_.size());
  for (const auto& [id, m] : models_) out.push_back(m);
  return out;
}

std::expected<void, PersistedRecordUnavailable> ModelRegistry::publish(PublishedModel m) {
  std::lock_guard lock(mu_);
  if (auto ok = gate_.check_writable(kPublishedModelsKey); !ok) return ok;
  std::string id = m.model_id;
  models_.insert_or_assign(std::move(id), std::move(m));
  return {};
}

std::vector<uint8_t> ModelRegistry::file_bytes(const std::vector<PublishedModel>& models) {
  std::string text = wire::to_json(models, true);
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace quorvane::coordinator
