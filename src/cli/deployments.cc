#include "cli/deployments.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/text.h"
#include "home/config.h"

namespace quorvane::cli {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

uint64_t u64_or(const json& obj, const char* key, uint64_t def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<uint64_t>() : def;
}

double number_or(const json& obj, const char* key, double def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : def;
}

std::string text_or(const json& obj, const char* key, std::string_view def) {
  if (!obj.is_object()) return std::string(def);
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string(def);
}

std::string gib(uint64_t bytes) {
  return fmt::format("{:.1f}G", static_cast<double>(bytes) * std::ldexp(1.0, -30));
}

std::string render_table(const json& list) {
  std::string out = fmt::format("{:<18} {:>5} {:>4} {:>4} {:>7} {:>9} {:>8}  {}\n", "MODEL", "REPL",
                                "MIN", "MAX", "TARGET", "INFLIGHT", "RPS", "OWNER");
  if (!list.is_array() || list.empty()) {
    return out + "(no deployments \xe2\x80\x94 deploy one with `POST /v1/admin/deployments`)\n";
  }
  for (const json& d : list) {
    const bool has_target = d.is_object() && d.contains("target_concurrency") &&
                            d["target_concurrency"].is_number_unsigned();
    const std::string target =
        has_target ? std::to_string(d["target_concurrency"].get<uint64_t>()) : "pinned";
    out += fmt::format("{:<18} {:>5} {:>4} {:>4} {:>7} {:>9} {:>8.1f}  {}\n",
                       text_or(d, "model", "-"), u64_or(d, "replicas", 0),
                       u64_or(d, "min_replicas", 0), u64_or(d, "max_replicas", 0), target,
                       u64_or(d, "in_flight", 0), number_or(d, "rps", 0), text_or(d, "owner", "-"));
  }
  return out;
}

std::string render_cluster(const json& c) {
  std::string out = fmt::format("cluster: {} node(s), {} deployment(s), {} training job(s)\n",
                                u64_or(c, "node_count", 0), u64_or(c, "deployment_count", 0),
                                u64_or(c, "training_jobs", 0));
  out += fmt::format("memory: {} committed / {} free  ({} headroom)\n",
                     gib(u64_or(c, "total_committed_bytes", 0)),
                     gib(u64_or(c, "total_free_bytes", 0)), gib(u64_or(c, "headroom_bytes", 0)));
  out += fmt::format("\n{:<22} {:>9} {:>9} {:>6}  {}\n", "NODE", "FREE", "USED", "UTIL",
                     "RESIDENT MODELS");
  const json nodes = c.is_object() && c.contains("nodes") ? c["nodes"] : json::array();
  if (!nodes.is_array()) return out;
  for (const json& n : nodes) {
    std::string id = text_or(n, "node_id", "-");
    // The first 20 characters, not bytes.
    size_t chars = 0, cut = 0;
    while (cut < id.size() && chars < 20) {
      ++cut;
      while (cut < id.size() && (static_cast<unsigned char>(id[cut]) & 0xc0) == 0x80) ++cut;
      ++chars;
    }
    id.resize(cut);
    std::string models;
    if (n.is_object() && n.contains("resident_models") && n["resident_models"].is_array()) {
      for (const json& m : n["resident_models"]) {
        if (!m.is_string()) continue;
        if (!models.empty()) models += ", ";
        models += m.get<std::string>();
      }
    }
    if (models.empty()) models = "-";
    // Pad by characters: fmt pads by display width, which matches for the ids we print.
    out += fmt::format(
        "{:<22} {:>9} {:>9} {:>5}%  {}\n", id, gib(u64_or(n, "free_unified_mem_bytes", 0)),
        gib(u64_or(n, "committed_bytes", 0)),
        static_cast<int64_t>(std::llround(number_or(n, "utilization", 0) * 100)), models);
  }
  return out;
}

// "host:port" or "[v6]:port".
std::pair<std::string, std::string> split_addr(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {std::string(addr), "80"};
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(addr.substr(colon + 1))};
}

// The whole response of a GET, read until the peer closes.
asio::awaitable<std::expected<std::string, Error>> fetch(std::string addr, std::string path,
                                                         HttpDeadlines deadlines) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  const auto connect_context = fmt::format("connect to coordinator {}", addr);
  asio::steady_timer timer(ex);
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);

  const auto [host, port] = split_addr(addr);
  timer.expires_after(deadlines.connect);
  auto resolved = co_await (resolver.async_resolve(host, port, kTuple) || timer.async_wait(kTuple));
  if (resolved.index() == 1) {
    co_return std::unexpected(Error("timed out").context(connect_context));
  }
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return std::unexpected(Error(rec.message()).context(connect_context));

  auto connected =
      co_await (asio::async_connect(sock, endpoints, kTuple) || timer.async_wait(kTuple));
  if (connected.index() == 1) {
    co_return std::unexpected(Error("timed out").context(connect_context));
  }
  if (auto ec = std::get<0>(std::get<0>(connected))) {
    co_return std::unexpected(Error(ec.message()).context(connect_context));
  }

  timer.expires_at(start + deadlines.total);
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, addr);
  auto written =
      co_await (asio::async_write(sock, asio::buffer(request), kTuple) || timer.async_wait(kTuple));
  const auto timed_out = [&] {
    return Error(fmt::format("no complete answer from coordinator {} within {} ms", addr,
                             deadlines.total.count()));
  };
  if (written.index() == 1) co_return std::unexpected(timed_out());
  if (auto ec = std::get<0>(std::get<0>(written))) {
    co_return std::unexpected(Error(ec.message()).context("write request"));
  }

  std::string bytes;
  char buf[16384];
  for (;;) {
    auto got =
        co_await (sock.async_read_some(asio::buffer(buf), kTuple) || timer.async_wait(kTuple));
    if (got.index() == 1) co_return std::unexpected(timed_out());
    auto [ec, n] = std::get<0>(got);
    bytes.append(buf, n);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(Error(ec.message()).context("read response"));
    if (bytes.size() > (64u << 20)) co_return fail("coordinator response larger than 64 MiB");
  }
  co_return bytes;
}

}  // namespace

std::expected<RawResponse, Error> parse_raw_response(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  const size_t split = text.find("\r\n\r\n");
  if (split == std::string::npos) return fail("malformed HTTP response (no header/body split)");
  std::string_view head = std::string_view(text).substr(0, split);
  std::string_view first = head.substr(0, head.find("\r\n"));
  if (first.ends_with('\r')) first.remove_suffix(1);
  RawResponse r;
  // The second white-space separated word of the status line.
  size_t a = first.find_first_not_of(" \t");
  a = a == std::string_view::npos ? a : first.find_first_of(" \t", a);
  a = a == std::string_view::npos ? a : first.find_first_not_of(" \t", a);
  if (a != std::string_view::npos) {
    const std::string_view word = first.substr(a, first.find_first_of(" \t", a) - a);
    uint16_t v = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec == std::errc() && p == word.data() + word.size()) r.status = v;
  }
  r.body = std::string(home::trim(std::string_view(text).substr(split + 4)));
  return r;
}

std::expected<std::string, Error> render_deployments(std::string_view body, bool cluster,
                                                     bool json_out) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return std::unexpected(Error(e.what()).context("parse coordinator response"));
  }
  if (json_out) return doc.dump(2) + "\n";
  return cluster ? render_cluster(doc) : render_table(doc);
}

asio::awaitable<Result> deployments(DeploymentsArgs args, std::ostream& out,
                                    HttpDeadlines deadlines) {
  const std::string path =
      args.cluster ? "/v1/observability/cluster" : "/v1/observability/deployments";
  auto bytes = co_await fetch(args.addr, path, deadlines);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto resp = parse_raw_response(*bytes);
  if (!resp) co_return std::unexpected(resp.error());
  if (resp->status != 200) {
    co_return fail(fmt::format("coordinator returned HTTP {}: {}", resp->status, resp->body));
  }
  auto text = render_deployments(resp->body, args.cluster, args.json);
  if (!text) co_return std::unexpected(text.error());
  out << *text << std::flush;
  co_return Result{};
}

}  // namespace quorvane::cli
