#include "store/s3_store.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>

#include "store/blocking.h"
#include "store/http_exchange.h"
#include "store/object_key.h"

namespace quorvane::store {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string home_file(const char* override_var, const char* rel) {
  if (auto p = env(override_var)) return *p;
  auto home = env("HOME");
  return home ? *home + "/" + rel : std::string();
}

// The value of `key` in section `section` of an INI-style AWS file.
std::optional<std::string> ini_value(const std::string& path, const std::string& section,
                                     const std::string& key) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string_view t = trim_ws(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    if (t.front() == '[') {
      inside = t == "[" + section + "]";
      continue;
    }
    if (!inside) continue;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_ws(t.substr(0, eq)) == key) return std::string(trim_ws(t.substr(eq + 1)));
  }
  return std::nullopt;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string encode(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string xml_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    auto semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out += s.substr(i);
      break;
    }
    auto ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp")
      out += '&';
    else if (ent == "lt")
      out += '<';
    else if (ent == "gt")
      out += '>';
    else if (ent == "quot")
      out += '"';
    else if (ent == "apos")
      out += '\'';
    else if (ent.starts_with("#")) {
      uint32_t cp = 0;
      bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      cp = static_cast<uint32_t>(
          std::strtoul(std::string(ent.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10));
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      out += s.substr(i, semi - i + 1);
    }
    i = semi;
  }
  return out;
}

// The text of the first <tag>...</tag> at or after `from`.
std::optional<std::string_view> xml_tag(std::string_view doc, std::string_view tag, size_t from = 0,
                                        size_t* end_at = nullptr) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  auto a = doc.find(open, from);
  if (a == std::string_view::npos) return std::nullopt;
  auto b = doc.find(close, a + open.size());
  if (b == std::string_view::npos) return std::nullopt;
  if (end_at) *end_at = b + close.size();
  return doc.substr(a + open.size(), b - a - open.size());
}

// The payload hash S3 wants in "x-amz-content-sha256" (lower-case hex).
std::string sha256_hex(std::span<const uint8_t> data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  std::string out;
  for (uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

std::string normalize_prefix(const std::optional<std::string>& prefix) {
  if (!prefix) return {};
  std::string_view p = *prefix;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

struct S3Store::Client {
  std::string endpoint;  // scheme://host[:port], no trailing "/"
  bool path_style = false;
  std::optional<std::string> region;
  std::optional<std::string> key_id, secret, session_token;

  // The configuration fault that stops every request, if any.
  std::optional<std::string> fault() const {
    if (!region) return "no region configured (set AWS_REGION or the store's region)";
    if (!key_id || !secret) {
      return "no credentials found (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or a profile)";
    }
    return std::nullopt;
  }

  std::string url(const std::string& bucket, std::string_view object,
                  std::string_view query) const {
    std::string base = endpoint;
    if (!path_style) {
      auto scheme = base.find("://");
      size_t at = scheme == std::string::npos ? 0 : scheme + 3;
      base.insert(at, bucket + ".");
    } else {
      base += "/" + encode(bucket, false);
    }
    std::string out = base + "/" + encode(object, true);
    if (!query.empty()) out += "?" + std::string(query);
    return out;
  }

  HttpRequest request(std::string method, std::string url,
                      std::span<const uint8_t> payload = {}) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.limits.setup = std::chrono::seconds(30);
    r.limits.head_wait = std::chrono::seconds(300);
    r.limits.read_stall = std::chrono::seconds(120);
    r.aws_sigv4 = "aws:amz:" + *region + ":s3";
    r.aws_keys = *key_id + ":" + *secret;
    if (session_token) r.headers.push_back("x-amz-security-token: " + *session_token);
    r.headers.push_back("x-amz-content-sha256: " + sha256_hex(payload));
    return r;
  }
};

namespace {

// The service's error code and message of an error body, with its status.
std::string service_error(int status, std::string_view body, std::string* code_out = nullptr) {
  auto code = xml_tag(body, "Code");
  auto msg = xml_tag(body, "Message");
  if (code_out && code) *code_out = xml_unescape(*code);
  if (code) {
    return fmt::format("service error: {}: {} (HTTP status {})", xml_unescape(*code),
                       msg ? xml_unescape(*msg) : std::string(), status);
  }
  return fmt::format("service error: HTTP status {}", status);
}

std::string dispatch_failure(const HttpFailure& f) { return "dispatch failure: " + f.text; }

}  // namespace

S3Store::S3Store(const S3Config& config, boost::asio::any_io_executor blocking)
    : bucket_(config.bucket),
      prefix_(normalize_prefix(config.prefix)),
      blocking_(std::move(blocking)) {
  auto c = std::make_shared<Client>();
  std::string profile = env("AWS_PROFILE").value_or("default");
  std::string cfg_file = home_file("AWS_CONFIG_FILE", ".aws/config");
  std::string cred_file = home_file("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials");
  std::string cfg_section = profile == "default" ? "default" : "profile " + profile;
  c->region = config.region;
  if (!c->region) c->region = env("AWS_REGION");
  if (!c->region) c->region = env("AWS_DEFAULT_REGION");
  if (!c->region) c->region = ini_value(cfg_file, cfg_section, "region");
  std::optional<std::string> endpoint = config.endpoint;
  if (!endpoint) endpoint = env("AWS_ENDPOINT_URL_S3");
  if (!endpoint) endpoint = env("AWS_ENDPOINT_URL");
  if (!endpoint && c->region) endpoint = "https://s3." + *c->region + ".amazonaws.com";
  if (endpoint) {
    std::string e = *endpoint;
    while (!e.empty() && e.back() == '/') e.pop_back();
    c->endpoint = e;
  }
  c->path_style = config.path_style;
  c->key_id = env("AWS_ACCESS_KEY_ID");
  c->secret = env("AWS_SECRET_ACCESS_KEY");
  if (c->key_id && c->secret) {
    c->session_token = env("AWS_SESSION_TOKEN");
  } else {
    c->key_id = ini_value(cred_file, profile, "aws_access_key_id");
    c->secret = ini_value(cred_file, profile, "aws_secret_access_key");
    c->session_token = ini_value(cred_file, profile, "aws_session_token");
  }
  client_ = std::move(c);
}

S3Store::~S3Store() = default;

StoreResult<std::string> S3Store::key(std::string_view key) const {
  if (auto ok = screen_uri(key); !ok) return std::unexpected(ok.error());
  if (prefix_.empty()) return std::string(key);
  return prefix_ + "/" + std::string(key);
}

StoreResult<void> S3Store::put_now(std::string_view k, std::span<const uint8_t> data) const {
  auto name = key(k);
  if (!name) return std::unexpected(name.error());
  if (auto f = client_->fault()) return std::unexpected(StoreError::backend("put", *f));
  auto req = client_->request("PUT", client_->url(bucket_, *name, ""), data);
  req.memory_body.emplace(data.begin(), data.end());
  auto ex = HttpExchange::start(std::move(req));
  if (!ex) return std::unexpected(StoreError::backend("put", dispatch_failure(ex.error())));
  int status = (*ex)->status();
  if (status < 200 || status > 299) {
    auto body = (*ex)->read_all(1 << 20);
    std::string_view text =
        body ? std::string_view(reinterpret_cast<const char*>(body->data()), body->size()) : "";
    return std::unexpected(StoreError::backend("put", service_error(status, text)));
  }
  return {};
}

StoreResult<std::vector<uint8_t>> S3Store::get_now(std::string_view k) const {
  auto name = key(k);
  if (!name) return std::unexpected(name.error());
  if (auto f = client_->fault()) return std::unexpected(StoreError::backend("get", *f));
  auto ex = HttpExchange::start(client_->request("GET", client_->url(bucket_, *name, "")));
  if (!ex) return std::unexpected(StoreError::backend("get", dispatch_failure(ex.error())));
  int status = (*ex)->status();
  auto body = (*ex)->read_all(UINT64_MAX);
  if (status >= 200 && status <= 299) {
    if (!body)
      return std::unexpected(StoreError::backend("get", "response body: " + body.error().text));
    return std::move(*body);
  }
  std::string_view text =
      body ? std::string_view(reinterpret_cast<const char*>(body->data()), body->size()) : "";
  std::string code;
  std::string msg = service_error(status, text, &code);
  if (code == "NoSuchKey" || (status == 404 && code != "NoSuchBucket")) {
    return std::unexpected(StoreError::not_found(std::string(k)));
  }
  return std::unexpected(StoreError::backend("get", msg));
}

StoreResult<std::vector<std::string>> S3Store::list_now(std::string_view p) const {
  auto name = key(p);
  if (!name) return std::unexpected(name.error());
  if (!name->empty() && !name->ends_with('/')) *name += '/';
  if (auto f = client_->fault()) return std::unexpected(StoreError::backend("list", *f));
  std::vector<std::string> out;
  std::optional<std::string> token;
  while (true) {
    // Query parameters in canonical (sorted) order, as the signature needs.
    std::string query;
    if (token) query += "continuation-token=" + encode(*token, false) + "&";
    query += "list-type=2";
    if (page_size_) query += fmt::format("&max-keys={}", page_size_);
    query += "&prefix=" + encode(*name, false);
    auto ex = HttpExchange::start(client_->request("GET", client_->url(bucket_, "", query)));
    if (!ex) return std::unexpected(StoreError::backend("list", dispatch_failure(ex.error())));
    auto body = (*ex)->read_all(64 << 20);
    if (!body)
      return std::unexpected(StoreError::backend("list", "response body: " + body.error().text));
    std::string_view doc(reinterpret_cast<const char*>(body->data()), body->size());
    int status = (*ex)->status();
    if (status < 200 || status > 299) {
      return std::unexpected(StoreError::backend("list", service_error(status, doc)));
    }
    size_t at = 0;
    size_t end = 0;
    while (auto contents = xml_tag(doc, "Contents", at, &end)) {
      at = end;
      auto k = xml_tag(*contents, "Key");
      if (!k) continue;
      std::string full = xml_unescape(*k);
      if (!prefix_.empty() && full.starts_with(prefix_ + "/")) full.erase(0, prefix_.size() + 1);
      out.push_back(std::move(full));
    }
    auto truncated = xml_tag(doc, "IsTruncated");
    auto next = xml_tag(doc, "NextContinuationToken");
    if (!truncated || *truncated != "true" || !next) break;
    token = xml_unescape(*next);
  }
  return out;
}

StoreResult<void> S3Store::remove_now(std::string_view k) const {
  auto name = key(k);
  if (!name) return std::unexpected(name.error());
  if (auto f = client_->fault()) return std::unexpected(StoreError::backend("delete", *f));
  auto ex = HttpExchange::start(client_->request("DELETE", client_->url(bucket_, *name, "")));
  if (!ex) return std::unexpected(StoreError::backend("delete", dispatch_failure(ex.error())));
  int status = (*ex)->status();
  if (status < 200 || status > 299) {
    auto body = (*ex)->read_all(1 << 20);
    std::string_view text =
        body ? std::string_view(reinterpret_cast<const char*>(body->data()), body->size()) : "";
    return std::unexpected(StoreError::backend("delete", service_error(status, text)));
  }
  return {};
}

namespace {
template <class T, class F>
boost::asio::awaitable<StoreResult<T>> on_pool(const boost::asio::any_io_executor& pool,
                                               const char* op, F& fn) {
  auto r = co_await run_blocking(pool, fn);
  if (!r) co_return std::unexpected(StoreError::backend(op, blocking_end_text(r.error())));
  co_return std::move(*r);
}
}  // namespace

boost::asio::awaitable<StoreResult<void>> S3Store::put(std::string key,
                                                       std::span<const uint8_t> data) {
  auto work = [&] { return put_now(key, data); };
  co_return co_await on_pool<void>(blocking_, "put", work);
}

boost::asio::awaitable<StoreResult<std::vector<uint8_t>>> S3Store::get(std::string key) {
  auto work = [&] { return get_now(key); };
  co_return co_await on_pool<std::vector<uint8_t>>(blocking_, "get", work);
}

boost::asio::awaitable<StoreResult<std::vector<std::string>>> S3Store::list(std::string prefix) {
  auto work = [&] { return list_now(prefix); };
  co_return co_await on_pool<std::vector<std::string>>(blocking_, "list", work);
}

boost::asio::awaitable<StoreResult<void>> S3Store::remove(std::string key) {
  auto work = [&] { return remove_now(key); };
  co_return co_await on_pool<void>(blocking_, "delete", work);
}

}  // namespace quorvane::store
