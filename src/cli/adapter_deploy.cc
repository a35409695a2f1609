#include "cli/adapter_deploy.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "cli/node_runtime.h"
#include "cli/text.h"
#include "home/config.h"
#include "home/home_error.h"

namespace quorvane::cli {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr size_t kMaxAnswer = 16u << 20;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const char* hint_for(std::string_view label) {
  return label == "deploy" ? "run the same command again (it answers the same LoRA)"
                           : "run the same command again (a slot already free answers "
                             "`adapter_not_found`)";
}

json parse_or_null(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

uint64_t u64_of(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

std::optional<std::string> text_of(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The public name rule: 1 to 64 characters of a-z, 0-9, '.', '_', '-',
// starting with a letter or digit, with at least one letter.
bool public_name_ok(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  bool letter = false;
  for (char c : n) {
    const bool lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    if (!lower && !digit && c != '.' && c != '_' && c != '-') return false;
    letter = letter || lower;
  }
  const char f = n.front();
  return letter && ((f >= 'a' && f <= 'z') || (f >= '0' && f <= '9'));
}

// "http://h:1/v1/" -> "http://h:1"; "h:1" -> "http://h:1".
std::string api_base(std::string_view text) {
  std::string s(home::trim(text));
  if (s.find("://") == std::string::npos) s = "http://" + s;
  while (s.ends_with('/')) s.pop_back();
  if (s.ends_with("/v1")) s.resize(s.size() - 3);
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// "%XX" for every byte outside the unreserved set.
std::string url_escape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct Origin {
  bool tls = false;
  std::string host, port;
};

std::optional<Origin> parse_origin(std::string_view origin) {
  Origin o;
  if (origin.starts_with("https://")) {
    o.tls = true, origin.remove_prefix(8), o.port = "443";
  } else if (origin.starts_with("http://")) {
    origin.remove_prefix(7), o.port = "80";
  } else {
    return std::nullopt;
  }
  origin = origin.substr(0, origin.find('/'));
  if (origin.empty()) return std::nullopt;
  const size_t close = origin.find(']');
  const size_t colon = origin.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    o.port = std::string(origin.substr(colon + 1));
    origin = origin.substr(0, colon);
  }
  if (origin.size() >= 2 && origin.front() == '[' && origin.back() == ']') {
    origin = origin.substr(1, origin.size() - 2);
  }
  o.host = std::string(origin);
  return o;
}

struct Exchange {
  boost::system::error_code ec;
  HttpAnswer answer;
};

template <class Stream>
asio::awaitable<Exchange> exchange(Stream& stream, http::request<http::string_body>& request) {
  Exchange x;
  auto [wec, written] = co_await http::async_write(stream, request, kTuple);
  if (wec) {
    x.ec = wec;
    co_return x;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswer);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rec) {
    x.ec = rec;
    co_return x;
  }
  x.answer.status = static_cast<uint16_t>(parser.get().result_int());
  x.answer.body = std::move(parser.get().body());
  co_return x;
}

// One request; the whole exchange (connect, TLS, write, read) is bounded by
// the request's budget. `timed_out` tells the budget ran out.
asio::awaitable<std::expected<HttpAnswer, Error>> perform(const AdapterRequest& req,
                                                          bool& timed_out) {
  const auto origin = parse_origin(req.origin);
  if (!origin) co_return fail(fmt::format("{} is not an http(s) origin", req.origin));
  std::string target = req.path;
  char sep = '?';
  for (const auto& [k, v] : req.query) {
    target += fmt::format("{}{}={}", sep, url_escape(k), url_escape(v));
    sep = '&';
  }
  const std::string what = fmt::format("{} {}{}", req.method, req.origin, target);
  http::request<http::string_body> request{http::string_to_verb(req.method), target, 11};
  request.set(http::field::host, origin->host);
  request.set(http::field::user_agent, "quorvane");
  if (req.bearer) request.set(http::field::authorization, "Bearer " + *req.bearer);
  if (req.json_body) {
    request.set(http::field::content_type, "application/json");
    request.body() = *req.json_body;
  }
  request.prepare_payload();

  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(req.budget);
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(origin->host, origin->port, kTuple);
  if (rec) co_return std::unexpected(Error(rec.message()).context(what));
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
  Exchange x;
  if (cec) {
    x.ec = cec;
  } else if (!origin->tls) {
    x = co_await exchange(stream, request);
  } else {
    ensure_crypto_provider();
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), ctx);
    tls.set_verify_callback(ssl::host_name_verification(origin->host));
    SSL_set_tlsext_host_name(tls.native_handle(), origin->host.c_str());
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    x = hec ? Exchange{hec, {}} : co_await exchange(tls, request);
  }
  if (x.ec == beast::error::timeout) {
    timed_out = true;
    co_return fail("timed out");
  }
  if (x.ec == http::error::body_limit)
    co_return fail("the coordinator's answer is larger than 16 MiB");
  if (x.ec) co_return std::unexpected(Error(x.ec.message()).context(what));
  co_return x.answer;
}

// The owner's bearer token: a given access token as is; signing in with a
// credentials file is not part of this build.
std::expected<std::optional<std::string>, Error> resolve_owner_token(const AuthArgs& auth) {
  if (auth.access_token) return auth.access_token;
  if (auth.vyre_credentials) {
    return fail(
        "signing in with --vyre-credentials is not available in this build; pass "
        "--access-token (or QUORVANE_ACCESS_TOKEN) instead");
  }
  return std::optional<std::string>();
}

}  // namespace

bool is_adapter_branch(const ServeArgs& args) {
  if (args.undeploy) return true;
  if (!args.model) return false;
  const std::string& m = *args.model;
  return m.starts_with("vyre://") && m.find("/adapters/") != std::string::npos &&
         m.find("/weights/") == std::string::npos;
}

std::expected<std::pair<std::string, std::string>, Error> parse_undeploy(std::string_view value) {
  const auto usage = [] {
    return fail("--undeploy takes <base>#<id>, the model a deploy printed");
  };
  const size_t hash = value.rfind('#');
  if (hash == std::string_view::npos || hash == 0) return usage();
  std::string_view id = value.substr(hash + 1);
  std::string_view digits = id.starts_with('+') ? id.substr(1) : id;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return usage();
  }
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return usage();
  return std::pair{std::string(value.substr(0, hash)), std::string(id)};
}

std::expected<std::string, Error> api_origin(const std::optional<std::string>& to) {
  std::optional<std::string> value;
  if (to && !home::trim(*to).empty()) value = std::string(home::trim(*to));
  if (value && (value->starts_with("http") || (value->find("://") == std::string::npos &&
                                               value->find(':') != std::string::npos))) {
    return api_base(*value);
  }
  const std::string ws = home::resolve_coordinator(value);
  if (auto origin = home::http_origin(ws)) return *origin;
  return fail(fmt::format("--to {} names no coordinator", home::debug_quoted(ws)));
}

asio::awaitable<std::expected<HttpAnswer, Error>> request_within(AdapterRequest req) {
  bool timed_out = false;
  auto answer = co_await perform(req, timed_out);
  if (timed_out) {
    co_return fail(fmt::format("no answer within {} s: the {} may still complete; {}",
                               std::chrono::duration_cast<std::chrono::seconds>(req.budget).count(),
                               req.label, req.hint));
  }
  co_return answer;
}

std::string refusal(std::string_view label, uint16_t status, std::string_view body_text) {
  const json body = parse_or_null(body_text);
  std::string code = "none";
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    if (auto c = text_of(body["error"], "code")) code = *c;
  }
  const std::string base =
      fmt::format("the coordinator refused the {} (code {}, HTTP {})", label, code, status);
  std::string hint;
  const auto sign_in =
      "sign in as the save's owner with `--vyre-credentials` (or `QUORVANE_OWNER_*`)";
  const auto unavailable = "the coordinator's state is unavailable; retry, or tell its operator";
  if (code == "adapter_not_found") {
    if (label == "release") hint = "no name of yours by that name on this coordinator";
    if (label == "unpublish") hint = "no published LoRA of yours by that name on this coordinator";
  } else if (code == "adapter_too_large") {
    if (status == 409) {
      hint = fmt::format(
          "its largest stage slice needs {} bytes on a node, and one LoRA may take at most {} "
          "bytes "
          "there; train one of a lower rank",
          u64_of(body, "declared"), u64_of(body, "limit"));
    }
  } else if (code == "adapter_name_taken") {
    hint = "another account holds this name";
  } else if (code == "adapter_name_limit") {
    std::vector<std::string> names;
    if (body.is_object() && body.contains("names") && body["names"].is_array()) {
      for (const json& n : body["names"]) {
        auto name = text_of(n, "name");
        if (!name || !public_name_ok(*name)) continue;
        const bool blocked = n.contains("blocked") && n["blocked"] == true;
        names.push_back(*name + (blocked ? " (blocked)" : ""));
      }
    }
    hint = fmt::format(
        "you hold {} names ({}): publish under one of them, or release one you no longer publish "
        "under with `quorvane publish --release <name>`; a blocked name stays blocked until the "
        "operator lifts it",
        names.size(), fmt::join(names, ", "));
  } else if (code == "adapter_taken_down") {
    hint = "the operator took this LoRA or name down";
  } else if (code == "adapter_not_loaded") {
    hint = fmt::format(
        "no node could load it: the save may be damaged, or no node here can run it; it is not {}",
        label == "publish" ? "published" : "deployed");
  } else if (code == "adapter_owner_limit") {
    std::vector<std::string> loras;
    if (body.is_object() && body.contains("lora") && body["lora"].is_array()) {
      for (const json& l : body["lora"]) {
        auto model = text_of(l, "model");
        if (!model) continue;
        auto pub = text_of(l, "public_name");
        const size_t hash = model->rfind('#');
        loras.push_back(hash != std::string::npos && pub ? model->substr(0, hash) + "#" + *pub
                                                         : *model);
      }
    }
    hint = fmt::format(
        "your LoRAs: {}; free one with `quorvane publish --unpublish <base>#<name>` or `quorvane "
        "serve --undeploy <model>` (undeploying a public one unpublishes it)",
        fmt::join(loras, ", "));
  } else if (code == "adapter_name_invalid") {
    const auto rule = text_of(body, "rule").value_or("");
    hint = rule == "length"    ? "a name has 1 to 64 characters"
           : rule == "charset" ? "a name uses only a-z, 0-9, '.', '_' and '-' (lower case)"
           : rule == "start"   ? "a name starts with a letter or a digit"
           : rule == "letter"  ? "a name has at least one letter, so it never reads as an id"
                               : "the name breaks the public name rule";
  } else if (code == "adapter_name_blocked") {
    hint =
        "the operator took this name down; only the operator can lift its block, and then you "
        "may release it";
  } else if (code == "adapter_save_partial") {
    hint = label == "deploy"
               ? "the newest save does not cover the whole model (the run was resumed at another "
                 "stage count); save the run again, then deploy"
               : "this version does not cover the whole model (the run was resumed at another "
                 "stage count); publish a version saved after the resume";
  } else if (code == "adapter_ingest_failed" || code == "adapter_names_unavailable") {
    hint = unavailable;
  } else if (code == "adapter_price_invalid") {
    hint = fmt::format(
        "each `--price-*` is 0 to {} micro-USD per 1M tokens, and with the model's own price must "
        "stay a bill; publish at a lower price",
        100000000);
  } else if (code == "adapter_name_published") {
    hint =
        "a LoRA of yours is published under this name: unpublish it first with `quorvane "
        "publish --unpublish <base>#<name>`";
  } else if (code == "adapter_name_quarantined") {
    hint = label == "release"
               ? "your LoRA under this name is quarantined: unpublish it first (quorvane publish "
                 "--unpublish <base>#<name>), then release it"
               : "your LoRA under this name is quarantined: unpublish it first (quorvane publish "
                 "--unpublish <base>#<name>), then publish again";
  } else if (code == "adapter_source_anonymous" || code == "adapter_source_not_owner") {
    hint = sign_in;
  } else if (code == "adapter_identity_not_found") {
    hint = "no complete save of that name has this content hash";
  }
  return hint.empty() ? base : base + ": " + hint;
}

std::string lanes(std::string_view body_text) {
  const json body = parse_or_null(body_text);
  if (text_of(body, "state") == "starts_on_first_use") {
    return "starts on first use: no node holds it now, and its first message loads it (up to "
           "about a minute)";
  }
  return fmt::format("loaded on {} lane(s) ({} timed out, {} refused)", u64_of(body, "loaded"),
                     u64_of(body, "timed_out"), u64_of(body, "refused"));
}

asio::awaitable<Result> serve_adapter(ServeArgs args, std::ostream& out,
                                      std::chrono::milliseconds budget) {
  std::optional<std::pair<std::string, std::string>> undeploy;
  if (args.undeploy) {
    auto parsed = parse_undeploy(*args.undeploy);
    if (!parsed) co_return std::unexpected(parsed.error());
    undeploy = *parsed;
  }
  auto origin = api_origin(args.to);
  if (!origin) co_return std::unexpected(origin.error());
  auto token = resolve_owner_token(args.auth);
  if (!token) co_return std::unexpected(token.error());

  AdapterRequest req{.origin = *origin, .bearer = *token, .budget = budget};
  if (undeploy) {
    req.method = "DELETE";
    req.path = "/v1/adapters/deploy/" + undeploy->second;
    req.query = {{"model", undeploy->first}};
    req.label = "undeploy";
  } else {
    req.method = "POST";
    req.path = "/v1/adapters/deploy";
    req.json_body = json{{"source", *args.model}}.dump();
    req.label = "deploy";
  }
  req.hint = hint_for(req.label);
  auto answer = co_await request_within(req);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    co_return fail(refusal(req.label, answer->status, answer->body));
  }
  if (undeploy) {
    out << fmt::format("undeployed {}; its slot is free\n", *args.undeploy) << std::flush;
    co_return Result{};
  }
  const auto model = text_of(parse_or_null(answer->body), "model");
  if (!model) co_return fail("the coordinator's deploy answer names no model");
  std::string suffix;
  if (args.auth.vyre_credentials) {
    suffix = " --vyre-credentials " + sh_quote(lossy_utf8(*args.auth.vyre_credentials));
  } else if (args.auth.access_token) {
    suffix = " --access-token \"$QUORVANE_ACCESS_TOKEN\"";
  }
  out << *model << "\n"
      << lanes(answer->body) << "\n"
      << fmt::format("chat with it: quorvane chat --api {} --model {}{}\n", *origin,
                     sh_quote(*model), suffix)
      << std::flush;
  co_return Result{};
}

}  // namespace quorvane::cli
