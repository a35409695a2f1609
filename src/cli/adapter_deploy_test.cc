#include "cli/adapter_deploy.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/runtime.h"
#include "cli/test_http_server.h"
#include "cli/text.h"
#include "home/test_env.h"

namespace quorvane::cli {
namespace {

using home::testing::ScopedEnv;
using home::testing::TempDir;
using testing::FixtureServer;
using namespace std::chrono_literals;

TEST(AdapterDeploy, UndeployValues) {
  struct Case {
    const char* value;
    const char* base;  // nullptr: refused
    const char* id;
  };
  const Case cases[] = {
      {"m#7", "m", "7"},
      {"m#+7", "m", "+7"},
      {"a#b#7", "a#b", "7"},
      {"#7", nullptr, ""},
      {"m#", nullptr, ""},
      {"m#x", nullptr, ""},
      {"m7", nullptr, ""},
      {"m#-7", nullptr, ""},
      {"m#4294967296", nullptr, ""},
      {"m#+", nullptr, ""},
      {"m#4294967295", "m", "4294967295"},
  };
  for (const auto& c : cases) {
    auto r = parse_undeploy(c.value);
    if (c.base == nullptr) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(), "--undeploy takes <base>#<id>, the model a deploy printed");
    } else {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(r->first, c.base);
      EXPECT_EQ(r->second, c.id);
    }
  }
}

TEST(AdapterDeploy, Branch) {
  auto serve = [](std::optional<std::string> model, std::optional<std::string> undeploy) {
    ServeArgs a;
    a.model = std::move(model);
    a.undeploy = std::move(undeploy);
    return is_adapter_branch(a);
  };
  EXPECT_TRUE(serve("vyre://job/adapters/x", std::nullopt));
  EXPECT_FALSE(serve("vyre://job/adapters/x/weights/y", std::nullopt));
  EXPECT_FALSE(serve("nanogpt-tiny", std::nullopt));
  EXPECT_FALSE(serve(std::nullopt, std::nullopt));
  EXPECT_TRUE(serve("nanogpt-tiny", "m#1"));
}

TEST(AdapterDeploy, ShellQuoting) {
  EXPECT_EQ(sh_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(sh_quote(""), "''");
  EXPECT_EQ(sh_quote("m#7"), "'m#7'");
}

TEST(AdapterDeploy, RefusalTexts) {
  struct Case {
    const char* label;
    uint16_t status;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"deploy", 500, "not json", "the coordinator refused the deploy (code none, HTTP 500)"},
      {"deploy", 404, R"({"error":{"code":"adapter_not_found"}})",
       "the coordinator refused the deploy (code adapter_not_found, HTTP 404)"},
      {"deploy", 409, R"({"error":{"code":"adapter_too_large"}})",
       "the coordinator refused the deploy (code adapter_too_large, HTTP 409): its largest stage "
       "slice needs 0 bytes on a node, and one LoRA may take at most 0 bytes there; train one of a "
       "lower rank"},
      {"deploy", 400, R"({"error":{"code":"adapter_too_large"}})",
       "the coordinator refused the deploy (code adapter_too_large, HTTP 400)"},
      {"deploy", 422, R"({"error":{"code":"adapter_not_loaded"}})",
       "the coordinator refused the deploy (code adapter_not_loaded, HTTP 422): no node could load "
       "it: the save may be damaged, or no node here can run it; it is not deployed"},
      {"undeploy", 403, R"({"error":{"code":"adapter_source_not_owner"}})",
       "the coordinator refused the undeploy (code adapter_source_not_owner, HTTP 403): sign in as "
       "the save's owner with `--vyre-credentials` (or `QUORVANE_OWNER_*`)"},
      {"publish", 409,
       R"({"error":{"code":"adapter_name_limit"},"names":[{"name":"good-1"},{"name":"Bad"},{"name":"x2","blocked":true},7]})",
       "the coordinator refused the publish (code adapter_name_limit, HTTP 409): you hold 2 names "
       "(good-1, x2 (blocked)): publish under one of them, or release one you no longer publish "
       "under with `quorvane publish --release <name>`; a blocked name stays blocked until the "
       "operator lifts it"},
      {"deploy", 409,
       R"({"error":{"code":"adapter_owner_limit"},"lora":[{"model":"base#3","public_name":"nice"},{"model":"m"},{"x":1}]})",
       "the coordinator refused the deploy (code adapter_owner_limit, HTTP 409): your LoRAs: "
       "base#nice, m; free one with `quorvane publish --unpublish <base>#<name>` or `quorvane "
       "serve --undeploy <model>` (undeploying a public one unpublishes it)"},
      {"publish", 400, R"({"error":{"code":"adapter_name_invalid"},"rule":"start"})",
       "the coordinator refused the publish (code adapter_name_invalid, HTTP 400): a name starts "
       "with a letter or a digit"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.label, c.status, c.body), c.want) << c.body;
  EXPECT_EQ(lanes(R"({"state":"starts_on_first_use"})"),
            "starts on first use: no node holds it now, and its first message loads it (up to "
            "about a minute)");
  EXPECT_EQ(lanes(R"({"loaded":3,"timed_out":-1,"refused":1.5})"),
            "loaded on 3 lane(s) (0 timed out, 0 refused)");
}

TEST(AdapterDeploy, ApiOrigin) {
  TempDir tmp;
  ScopedEnv home("QUORVANE_HOME", (tmp.path() / "h").c_str());
  ScopedEnv url("QUORVANE_URL", nullptr);
  struct Case {
    std::optional<std::string> to;
    const char* want;
  };
  const Case cases[] = {
      {"host:8080", "http://host:8080"},
      {" https://api.example/v1/ ", "https://api.example"},
      {"ws://127.0.0.1:7070", "http://127.0.0.1:7070"},
      {"local", "http://127.0.0.1:7070"},
      {"", "http://127.0.0.1:7070"},
      {std::nullopt, "http://127.0.0.1:7070"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(api_origin(c.to).value(), c.want) << c.to.value_or("<none>");
  auto bad = api_origin("nonsense");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "--to \"nonsense\" names no coordinator");
}

class AdapterHttp : public ::testing::Test {
 protected:
  std::expected<std::string, Error> serve(ServeArgs args, std::chrono::milliseconds budget = 5s) {
    std::ostringstream out;
    Runtime rt(2, 2);
    Result r = rt.block_on(serve_adapter(std::move(args), out, budget));
    if (!r) return std::unexpected(r.error());
    return out.str();
  }
};

TEST_F(AdapterHttp, DeployPrintsTheModelAndHowToChat) {
  FixtureServer server([](const std::string&) {
    return FixtureServer::http(200, R"({"model":"qwen#3","loaded":2,"timed_out":0,"refused":1})");
  });
  ServeArgs args;
  args.model = "vyre://job-1/adapters/it's";
  args.to = server.addr();
  args.auth.access_token = "tok-123";
  auto r = serve(args);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(*r,
            "qwen#3\nloaded on 2 lane(s) (0 timed out, 1 refused)\nchat with it: quorvane chat "
            "--api " +
                server.origin() + " --model 'qwen#3' --access-token \"$QUORVANE_ACCESS_TOKEN\"\n");
  const std::string req = server.requests().at(0);
  EXPECT_TRUE(req.starts_with("POST /v1/adapters/deploy HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("Authorization: Bearer tok-123\r\n"), std::string::npos);
  EXPECT_TRUE(req.ends_with(R"({"source":"vyre://job-1/adapters/it's"})")) << req;
}

TEST_F(AdapterHttp, UndeployAndFailures) {
  struct Case {
    const char* name;
    FixtureServer::Reply reply;
    const char* undeploy;  // nullptr: deploy
    std::string want;      // output, or the error message when `fails`
    bool fails;
  };
  const Case cases[] = {
      {"undeploy ok", FixtureServer::http(200, "{}"), "base model#+7",
       "undeployed base model#+7; its slot is free\n", false},
      {"no model", FixtureServer::http(200, "{\"loaded\":1}"), nullptr,
       "the coordinator's deploy answer names no model", true},
      {"refused", FixtureServer::http(404, R"({"error":{"code":"adapter_not_found"}})"), "b#1",
       "the coordinator refused the undeploy (code adapter_not_found, HTTP 404)", true},
      {"never answers",
       {"", 30s, true},
       nullptr,
       "no answer within 1 s: the deploy may still complete; run the same command again (it "
       "answers the same LoRA)",
       true},
  };
  for (const auto& c : cases) {
    FixtureServer server([&](const std::string&) { return c.reply; });
    ServeArgs args;
    args.to = server.origin();
    if (c.undeploy) {
      args.undeploy = c.undeploy;
    } else {
      args.model = "vyre://j/adapters/a";
    }
    auto r = serve(args, 1s);
    if (c.fails) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name << "\n" << r.error().report();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().report();
      EXPECT_EQ(*r, c.want);
      EXPECT_TRUE(server.requests().at(0).starts_with(
          "DELETE /v1/adapters/deploy/+7?model=base%20model HTTP/1.1\r\n"))
          << server.requests().at(0);
      EXPECT_EQ(server.requests().at(0).find("Authorization"), std::string::npos);
    }
  }
}

TEST_F(AdapterHttp, CredentialsSignInIsRefusedPlainly) {
  ServeArgs args;
  args.undeploy = "m#1";
  args.to = "127.0.0.1:9";
  args.auth.vyre_credentials = "/c.json";
  auto r = serve(args);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not available in this build"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::cli
