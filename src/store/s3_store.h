// S3Store: the Store on an S3-compatible bucket (AWS S3, Cloudflare R2,
// MinIO), every object under an optional key prefix, requests signed with
// AWS signature V4 by libcurl.
//
//   S3Store s(S3Config{.bucket = "ops", .prefix = "/base/", .region = "auto",
//                      .endpoint = "https://acct.r2.cloudflarestorage.com",
//                      .path_style = true}, pool.get_executor());
//   co_await s.put("t/x.json", bytes);     // object name "base/t/x.json"
//
// Credentials come only from the standard chain: AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN) in the environment, else the
// shared credentials file's profile (AWS_PROFILE, default "default"). The
// region, unless configured, comes from AWS_REGION, AWS_DEFAULT_REGION or the
// profile's config. Missing pieces surface as Backend errors of the
// operations, never at construction.
#pragma once

#include <optional>
#include <string>

#include "store/store.h"

namespace quorvane::store {

struct S3Config {
  std::string bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> region;    // "us-east-1", or "auto" for R2
  std::optional<std::string> endpoint;  // custom endpoint URL (R2, MinIO)
  bool path_style = false;              // bucket in the URL path
};

// Every leading and trailing "/" removed; absent gives "".
std::string normalize_prefix(const std::optional<std::string>& prefix);

class S3Store final : public Store {
 public:
  S3Store(const S3Config& config, boost::asio::any_io_executor blocking);
  ~S3Store() override;

  // The object name in the bucket: the screened key, under the prefix.
  StoreResult<std::string> key(std::string_view key) const;
  const std::string& prefix() const { return prefix_; }

  boost::asio::awaitable<StoreResult<void>> put(std::string key,
                                                std::span<const uint8_t> data) override;
  boost::asio::awaitable<StoreResult<std::vector<uint8_t>>> get(std::string key) override;
  boost::asio::awaitable<StoreResult<std::vector<std::string>>> list(std::string prefix) override;
  boost::asio::awaitable<StoreResult<void>> remove(std::string key) override;

  StoreResult<void> put_now(std::string_view key, std::span<const uint8_t> data) const;
  StoreResult<std::vector<uint8_t>> get_now(std::string_view key) const;
  StoreResult<std::vector<std::string>> list_now(std::string_view prefix) const;
  StoreResult<void> remove_now(std::string_view key) const;

  // Asks the service for pages of at most `n` keys (0: the service's choice).
  void set_list_page_size(unsigned n) { page_size_ = n; }

 private:
  struct Client;
  std::string bucket_;
  std::string prefix_;
  std::shared_ptr<const Client> client_;
  unsigned page_size_ = 0;
  boost::asio::any_io_executor blocking_;
};

}  // namespace quorvane::store
