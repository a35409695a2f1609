#include "cli/deployments.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/runtime.h"
#include "cli/test_http_server.h"

namespace quorvane::cli {
namespace {

using testing::FixtureServer;
using namespace std::chrono_literals;

TEST(Deployments, ParsesRawResponses) {
  auto ok = parse_raw_response("HTTP/1.1 200 OK\r\nA: b\r\n\r\n  [1]\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "[1]");
  EXPECT_EQ(parse_raw_response("garbage\r\n\r\nx")->status, 0);
  EXPECT_EQ(parse_raw_response("HTTP/1.1 70000 Big\r\n\r\n")->status, 0);
  auto bad = parse_raw_response("HTTP/1.1 200 OK\r\n\nbody");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "malformed HTTP response (no header/body split)");
}

TEST(Deployments, RendersTheTable) {
  const std::string header =
      "MODEL               REPL  MIN  MAX  TARGET  INFLIGHT      RPS  OWNER\n";
  struct Case {
    const char* body;
    std::string want;
  };
  const Case cases[] = {
      {"[]",
       header + "(no deployments \xe2\x80\x94 deploy one with `POST /v1/admin/deployments`)\n"},
      {"{\"not\":\"a list\"}",
       header + "(no deployments \xe2\x80\x94 deploy one with `POST /v1/admin/deployments`)\n"},
      {R"([{"model":"llama-3-8b","replicas":2,"min_replicas":1,"max_replicas":4,
            "target_concurrency":8,"in_flight":3,"rps":12.34,"owner":"alice.vyre"}])",
       header + "llama-3-8b             2    1    4       8         3     12.3  alice.vyre\n"},
      {R"([{"replicas":-1,"rps":"fast","target_concurrency":1.5}])",
       header + "-                      0    0    0  pinned         0      0.0  -\n"},
  };
  for (const auto& c : cases) {
    auto r = render_deployments(c.body, false, false);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(*r, c.want) << c.body;
  }
  EXPECT_EQ(render_deployments("[1,{\"a\":2}]", false, true).value(),
            "[\n  1,\n  {\n    \"a\": 2\n  }\n]\n");
  auto bad = render_deployments("{oops", false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse coordinator response");
}

TEST(Deployments, RendersTheCluster) {
  const char* body = R"({"node_count":2,"deployment_count":1,"training_jobs":0,
    "total_committed_bytes":1073741824,"total_free_bytes":3221225472,"headroom_bytes":536870912,
    "nodes":[{"node_id":"0123456789abcdef0123456789","free_unified_mem_bytes":2147483648,
              "committed_bytes":1073741824,"utilization":0.5,"resident_models":["a",7,"b"]},
             {"utilization":"x"}]})";
  EXPECT_EQ(render_deployments(body, true, false).value(),
            "cluster: 2 node(s), 1 deployment(s), 0 training job(s)\n"
            "memory: 1.0G committed / 3.0G free  (0.5G headroom)\n"
            "\n"
            "NODE                        FREE      USED   UTIL  RESIDENT MODELS\n"
            "0123456789abcdef0123        2.0G      1.0G    50%  a, b\n"
            "-                           0.0G      0.0G     0%  -\n");
}

// The verb end to end against a loopback coordinator stand-in.
class DeploymentsHttp : public ::testing::Test {
 protected:
  std::expected<std::string, Error> run_against(const std::string& addr, DeploymentsArgs args,
                                                HttpDeadlines d = {2000ms, 2000ms}) {
    args.addr = addr;
    std::ostringstream out;
    Runtime rt(2, 2);
    Result r = rt.block_on(deployments(args, out, d));
    if (!r) return std::unexpected(r.error());
    return out.str();
  }
};

TEST_F(DeploymentsHttp, Answers) {
  struct Case {
    const char* name;
    FixtureServer::Reply reply;
    bool cluster;
    std::string want_out;    // when it succeeds
    std::string want_error;  // the outermost message, when it fails
  };
  const Case cases[] = {
      {"200", FixtureServer::http(200, "[]"), false,
       "MODEL               REPL  MIN  MAX  TARGET  INFLIGHT      RPS  OWNER\n(no deployments "
       "\xe2\x80\x94 deploy one with `POST /v1/admin/deployments`)\n",
       ""},
      {"503", FixtureServer::http(503, "  draining\n"), false, "",
       "coordinator returned HTTP 503: draining"},
      {"no split",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n[]"},
       false,
       "",
       "malformed HTTP response (no header/body split)"},
      {"slow but in time",
       {FixtureServer::http(200, "{}").bytes, 300ms},
       true,
       "cluster: 0 node(s), 0 deployment(s), 0 training job(s)\nmemory: 0.0G committed / 0.0G "
       "free  (0.0G headroom)\n\nNODE                        FREE      USED   UTIL  RESIDENT "
       "MODELS\n",
       ""},
      {"never closes",
       {FixtureServer::http(200, "[]").bytes, 0ms, false},
       false,
       "",
       "no complete answer from coordinator {} within 2000 ms"},
      {"never answers",
       {"", 10s, true},
       false,
       "",
       "no complete answer from coordinator {} within 2000 ms"},
  };
  for (const auto& c : cases) {
    FixtureServer server([&](const std::string&) { return c.reply; });
    DeploymentsArgs args;
    args.cluster = c.cluster;
    auto r = run_against(server.addr(), args);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().report();
      EXPECT_EQ(*r, c.want_out) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      std::string want = c.want_error;
      if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, server.addr());
      EXPECT_EQ(r.error().message(), want) << c.name;
    }
    ASSERT_FALSE(server.requests().empty()) << c.name;
    const std::string path =
        c.cluster ? "/v1/observability/cluster" : "/v1/observability/deployments";
    EXPECT_EQ(server.requests().front(), "GET " + path + " HTTP/1.1\r\nHost: " + server.addr() +
                                             "\r\nConnection: close\r\n\r\n");
  }
}

TEST_F(DeploymentsHttp, ConnectionRefused) {
  uint16_t port;
  {
    FixtureServer gone([](const std::string&) { return FixtureServer::Reply{}; });
    port = gone.port();
  }
  auto r = run_against("127.0.0.1:" + std::to_string(port), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connect to coordinator 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r.error().chain().size(), 2u);
}

}  // namespace
}  // namespace quorvane::cli
