#include "store/hub_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quorvane::store {
namespace {

using Kind = HubError::Kind;

HubError unexpected_answer(const char* what, uint16_t status) {
  return HubError{.kind = Kind::kUnexpected, .status = status, .what = what};
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// The address up to, not including, the first "/" after its "://".
std::string origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto slash = url.find('/', scheme + 3);
  std::string out(url.substr(0, slash));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<uint64_t> parse_plus_u64(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
  return out;
}

struct ContentRange {
  uint64_t first = 0, last = 0, total = 0;
};

std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (!printable_header(v)) return std::nullopt;
  v = trim_ws(v);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = parse_plus_u64(v.substr(0, dash));
  auto last = parse_plus_u64(v.substr(dash + 1, slash - dash - 1));
  auto total = parse_plus_u64(v.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

}  // namespace

std::expected<std::string, HubError> follow_location(const std::string& current, uint16_t st,
                                                     const std::optional<std::string>& location) {
  if (!location || !printable_header(*location)) {
    return std::unexpected(unexpected_answer("a redirect without a location", st));
  }
  std::string next;
  if (location->starts_with("https://") || location->starts_with("http://")) {
    next = *location;
  } else if (location->starts_with("/") && !location->starts_with("//")) {
    auto scheme = current.find("://");
    auto slash = scheme == std::string::npos ? std::string::npos : current.find('/', scheme + 3);
    next = current.substr(0, slash) + *location;
  } else {
    return std::unexpected(unexpected_answer("a redirect it cannot follow", st));
  }
  if (current.starts_with("https://") && !next.starts_with("https://")) {
    return std::unexpected(unexpected_answer("a redirect from https to http", st));
  }
  return next;
}

std::string HubError::message() const {
  switch (kind) {
    case Kind::kNotFound:
      return "hub: not found";
    case Kind::kDenied:
      return fmt::format("hub: denied ({})", status);
    case Kind::kRefused:
      return fmt::format("hub: refused ({})", what);
    case Kind::kRateLimited:
      return "hub: rate limited";
    case Kind::kTransient:
      return fmt::format("hub: transient ({})", what);
    case Kind::kUnexpected:
      return fmt::format("hub: unexpected answer ({}, status {})", what, status);
    case Kind::kCancelled:
      return "hub: cancelled";
  }
  return {};
}

bool HubError::operator==(const HubError& o) const {
  return kind == o.kind && status == o.status && std::strcmp(what, o.what) == 0 &&
         retry_after == o.retry_after;
}

std::string endpoint_from_env() {
  if (const char* v = std::getenv("HF_ENDPOINT")) {
    std::string_view s = v;
    if (valid_utf8(s)) {
      s = trim_ws(s);
      while (!s.empty() && s.back() == '/') s.remove_suffix(1);
      if (!s.empty()) return std::string(s);
    }
  }
  return std::string(kDefaultHubEndpoint);
}

HubError classify(int status,
                  const std::function<std::optional<std::string>(std::string_view)>& header) {
  auto st = static_cast<uint16_t>(status);
  if (status == 200) return unexpected_answer("a whole file for a range", 200);
  if (status == 401 || status == 403) return HubError{.kind = Kind::kDenied, .status = st};
  if (status == 404) return HubError{.kind = Kind::kNotFound};
  if (status == 429) {
    HubError e{.kind = Kind::kRateLimited};
    bool decided = false;
    if (auto rl = header("ratelimit"); rl && printable_header(*rl)) {
      std::string_view rest = *rl;
      while (true) {
        auto semi = rest.find(';');
        auto item = trim_ws(rest.substr(0, semi));
        if (item.starts_with("t=")) {
          if (auto secs = parse_plus_u64(trim_ws(item.substr(2)))) {
            e.retry_after = std::chrono::seconds(*secs);
            decided = true;
          }
          break;
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
    }
    if (!decided) {
      if (auto ra = header("retry-after")) {
        if (auto secs = parse_header_seconds(*ra)) e.retry_after = std::chrono::seconds(*secs);
      }
    }
    return e;
  }
  if (status >= 500 && status <= 599) return HubError{.kind = Kind::kTransient, .what = "server"};
  return unexpected_answer("status", st);
}

std::string HubClient::file_url(std::string_view repo, std::string_view revision,
                                std::string_view path) const {
  return fmt::format("{}/{}/resolve/{}/{}", endpoint, repo, revision, path);
}

std::expected<std::unique_ptr<HttpExchange>, HubError> HubClient::get(const std::string& url,
                                                                      uint64_t first,
                                                                      uint64_t last) const {
  const std::string home = origin_of(endpoint);
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    HttpLimits limits;
    limits.setup = phases.setup;
    limits.head_wait = phases.setup;
    limits.read_stall = phases.read_stall;
    HttpRequest req{.url = current, .limits = limits};
    req.headers.push_back(fmt::format("Range: bytes={}-{}", first, last));
    if (token && origin_of(current) == home)
      req.headers.push_back("Authorization: Bearer " + *token);
    auto ex = HttpExchange::start(std::move(req));
    if (!ex) {
      switch (ex.error().kind) {
        case HttpFailKind::kConnect:
          return std::unexpected(HubError{.kind = Kind::kRefused, .what = "connection"});
        case HttpFailKind::kTls:
          return std::unexpected(HubError{.kind = Kind::kRefused, .what = "tls"});
        case HttpFailKind::kTimeout:
          return std::unexpected(HubError{.kind = Kind::kTransient, .what = "timeout"});
        case HttpFailKind::kDns:
          return std::unexpected(HubError{.kind = Kind::kTransient, .what = "dns"});
        default:
          return std::unexpected(HubError{.kind = Kind::kTransient, .what = "transport"});
      }
    }
    int status = (*ex)->status();
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
      return std::move(*ex);
    }
    auto next = follow_location(current, static_cast<uint16_t>(status), (*ex)->header("location"));
    if (!next) return std::unexpected(next.error());
    if (redirects == 5) return std::unexpected(unexpected_answer("too many redirects", 0));
    current = std::move(*next);
  }
}

std::expected<RangeBody, HubError> HubClient::open_range(std::string_view repo,
                                                         std::string_view revision,
                                                         std::string_view path, uint64_t offset,
                                                         uint64_t length, uint64_t total) const {
  auto ex = get(file_url(repo, revision, path), offset, offset + length - 1);
  if (!ex) return std::unexpected(ex.error());
  HttpExchange& r = **ex;
  if (r.status() != 206) {
    return std::unexpected(classify(r.status(), [&](std::string_view n) { return r.header(n); }));
  }
  auto cr_text = r.header("content-range");
  auto cr = cr_text ? parse_content_range(*cr_text) : std::nullopt;
  if (!cr) return std::unexpected(unexpected_answer("no content range", 206));
  if (cr->first != offset || cr->last + 1 != offset + length || cr->total != total) {
    return std::unexpected(unexpected_answer("another range or total", 206));
  }
  if (r.content_length() != length)
    return std::unexpected(unexpected_answer("another length", 206));
  double rate = static_cast<double>(phases.floor_bytes_per_sec ? phases.floor_bytes_per_sec : 1);
  auto stream = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(length) / rate));
  auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(phases.answer) + stream;
  return RangeBody(std::move(*ex), length, deadline);
}

std::expected<void, HubError> RangeBody::read_into(
    std::span<uint8_t> out, std::span<const std::shared_ptr<std::atomic<bool>>> cancel,
    const std::function<void()>& tick) {
  if (out.size() > remaining_)
    return std::unexpected(unexpected_answer("a read past the range", 206));
  size_t filled = 0;
  while (filled < out.size()) {
    for (const auto& c : cancel) {
      if (c && c->load(std::memory_order_relaxed))
        return std::unexpected(HubError{.kind = Kind::kCancelled});
    }
    if (Clock::now() > deadline_) {
      return std::unexpected(HubError{.kind = Kind::kTransient, .what = "below the floor rate"});
    }
    auto n = ex_->read(out.subspan(filled));
    if (!n) {
      const char* what = n.error().kind == HttpFailKind::kBodyCut ? "body cut" : "body";
      return std::unexpected(HubError{.kind = Kind::kTransient, .what = what});
    }
    if (*n == 0) return std::unexpected(HubError{.kind = Kind::kTransient, .what = "body cut"});
    filled += *n;
    if (tick) tick();
  }
  remaining_ -= out.size();
  return {};
}

HubProbe HubClient::probe(std::string_view repo, std::string_view revision,
                          std::string_view path) const {
  auto ex = get(file_url(repo, revision, path), 0, 7);
  if (!ex) return HubProbe::kUnreachable;
  int status = (*ex)->status();
  if (status == 200 || status == 206) return HubProbe::kPresent;
  HttpExchange& r = **ex;
  auto e = classify(status, [&](std::string_view n) { return r.header(n); });
  if (e.kind == Kind::kNotFound) return HubProbe::kMissing;
  if (e.kind == Kind::kDenied) return HubProbe::kDenied;
  return HubProbe::kUnreachable;
}

}  // namespace quorvane::store
