#include "store/http_store.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "store/blocking.h"
#include "store/http_store_internal.h"
#include "store/object_key.h"

namespace quorvane::store {
namespace {

bool alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void percent(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK || p == nullptr) return std::nullopt;
  std::string out(p);
  curl_free(p);
  return out;
}

}  // namespace

std::string job_segment(std::string_view job) {
  std::string out;
  for (unsigned char c : job) {
    if (alnum(c) || c == '-') {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

StoreResult<HttpStore> HttpStore::create(std::string_view base,
                                         boost::asio::any_io_executor blocking) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string text(base);
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return std::unexpected(StoreError::backend(
        "configure", std::string("invalid checkpoint gateway URL: ") + curl_url_strerror(rc)));
  }
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  bool has_query =
      url_part(u.get(), CURLUPART_QUERY).has_value() || text.find('?') != std::string::npos;
  bool https = scheme == "https" && host && !host->empty();
  bool loopback = scheme == "http" && host == "127.0.0.1";
  if ((!https && !loopback) || has_query) {
    return std::unexpected(StoreError::backend(
        "configure", "checkpoint gateway must use HTTPS or loopback HTTP without a query"));
  }
  return HttpStore(std::move(text), std::move(blocking));
}

StoreResult<HttpStore> HttpStore::with_token(std::optional<std::string> token) && {
  if (token) {
    if (token->empty()) {
      return std::unexpected(StoreError::backend(
          "configure", "checkpoint gateway token is empty — leave it unset to run without one"));
    }
    for (unsigned char c : *token) {
      if (c < 0x21 || c > 0x7e) {
        return std::unexpected(StoreError::backend(
            "configure",
            "checkpoint gateway token must be visible ASCII (no spaces, control bytes, or "
            "newlines)"));
      }
    }
  }
  token_ = std::move(token);
  return std::move(*this);
}

StoreResult<std::string> HttpStore::object_url(std::string_view key) const {
  if (auto ok = screen_uri(key); !ok) return std::unexpected(ok.error());
  std::string out = base_ + "/objects/";
  for (unsigned char c : key) {
    if (alnum(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string HttpStore::serving_chunk_url(std::string_view job, uint64_t block,
                                         uint64_t chunk) const {
  return fmt::format("{}/v1/serving/chunks/{}/{}/{}", base_, job_segment(job), block, chunk);
}

std::string HttpStore::adapter_chunk_url(std::string_view job, const std::array<uint8_t, 32>& root,
                                         uint64_t block, uint64_t chunk) const {
  std::string hex;
  for (uint8_t b : root) hex += fmt::format("{:02x}", b);
  return fmt::format("{}/v1/serving/adapters/{}/{}/{}/{}", base_, job_segment(job), hex, block,
                     chunk);
}

std::string HttpStore::progress_url(std::string_view job) const {
  return fmt::format("{}/v1/serving/progress/{}", base_, job_segment(job));
}

boost::asio::awaitable<StoreResult<std::vector<std::string>>> HttpStore::list(std::string) {
  co_return std::unexpected(
      StoreError::backend("list", "the checkpoint gateway does not list objects"));
}

boost::asio::awaitable<StoreResult<void>> HttpStore::remove(std::string) {
  co_return std::unexpected(
      StoreError::backend("delete", "the checkpoint gateway does not delete objects"));
}

boost::asio::awaitable<StoreResult<void>> HttpStore::put(std::string key,
                                                         std::span<const uint8_t> data) {
  std::vector<std::vector<uint8_t>> parts;
  parts.emplace_back(data.begin(), data.end());
  auto r = co_await put_owned(std::move(key), std::move(parts));
  co_return r;
}

}  // namespace quorvane::store
