#include "cli/command_table.h"

#include <gtest/gtest.h>

#include <sstream>

#include "home/test_env.h"

namespace quorvane::cli {
namespace {

using home::testing::ScopedEnv;

struct Parsed {
  ParseOutcome outcome;
  std::string out, err;
};

Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "quorvane");
  std::ostringstream out, err;
  Parsed r{parse_command_line(words, out, err), {}, {}};
  r.out = out.str();
  r.err = err.str();
  return r;
}

template <class T>
T as(Parsed r) {
  EXPECT_TRUE(r.outcome.cli.has_value()) << r.err;
  return std::get<T>(std::move(r.outcome.cli->cmd));
}

TEST(CommandTable, VersionTextIsFixed) {
  for (const char* flag : {"--version", "-V"}) {
    const Parsed r = parse({flag});
    EXPECT_EQ(r.outcome.exit_status, 0);
    EXPECT_EQ(r.out, "quorvane 0.0.1 (protocol 89)\n");
  }
}

TEST(CommandTable, RootHelpListsTheVerbsInOrder) {
  const Parsed bare = parse({});
  EXPECT_EQ(bare.outcome.exit_status, 2);
  EXPECT_TRUE(bare.out.empty());
  const Parsed help = parse({"--help"});
  EXPECT_EQ(help.outcome.exit_status, 0);
  EXPECT_EQ(help.out, bare.err);
  EXPECT_NE(help.out.find("QuorVane: decentralized confidential train & serve"), std::string::npos);
  size_t at = 0;
  for (const char* verb :
       {"use", "up", "train", "node", "serve", "prepare-weights", "chat", "models", "deployments",
        "eval", "experiment", "publish", "env", "dashboard", "coordinator", "help"}) {
    const size_t found = help.out.find(std::string("\n  ") + verb + " ", at);
    ASSERT_NE(found, std::string::npos) << verb << " missing or out of order";
    at = found + 1;
  }
}

// Exit statuses and streams of command lines that never reach a verb.
TEST(CommandTable, RefusalsAndHelp) {
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* needle;  // found in stdout for 0, stderr for 2
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "--bogus"},
      {{"node", "--version"}, 2, "--version"},
      {{"prepare_weights"}, 2, "prepare_weights"},
      {{"prep"}, 2, "prep"},
      {{"Use", "local"}, 2, "Use"},
      {{"use"}, 2, "target"},
      {{"node"}, 2, "Usage: quorvane node"},
      {{"eval"}, 2, "Usage: quorvane eval"},
      {{"experiment"}, 2, "Usage: quorvane experiment"},
      {{"env"}, 2, "Usage: quorvane env"},
      {{"node", "down", "--force"}, 2, "--force"},
      {{"node", "status", "x"}, 2, "x"},
      {{"prepare-weights"}, 2, "hf-model-dir"},
      {{"prepare-weights", "--hf-model-dir", "m", "--min-free-bytes", "-1"}, 2, "min-free-bytes"},
      {{"prepare-weights", "--hf-model-dir", "m", "--expert-quant-bits", "3"},
       2,
       "expected off, 2, 4 or 8"},
      {{"prepare-weights", "--hf-model-dir", "m", "--force=yes"}, 2, "force"},
      {{"prepare-weights", "--hf-model-dir", "m", "--force", "--force"}, 2, "force"},
      {{"deployments", "--addr", "a", "--addr", "b"}, 2, "addr"},
      {{"use", "\xff\xfe"}, 2, "UTF-8"},
      {{"eval", "run", "--output-path", "o", "--job", "j", "--step", "1", "--tasks", "x"},
       2,
       "--tasks"},
      {{"-h"}, 0, "Usage: quorvane"},
      {{"help"}, 0, "Usage: quorvane [OPTIONS] [SUBCOMMAND]"},
      {{"help"}, 0, "\n  prepare-weights "},
      {{"help", "deployments"}, 0, "--cluster"},
      {{"help", "node", "run"}, 0, "Usage: quorvane node run"},
      {{"help", "nope"}, 2, "nope"},
      {{"deployments", "-h"}, 0, "Coordinator HTTP address"},
      {{"node", "owner-proof", "--help"}, 0, "**full-access** rather than function-call"},
      {{"node", "run", "--help"}, 0, "76 when the pool runs a newer protocol"},
      {{"node", "run", "--help"}, 0, "Persistent identity + reconnect.\nUsage"},
      {{"node", "run", "-h"}, 0, "Persistent identity + reconnect\nUsage"},
      {{"coordinator", "--bogus"}, 2, "--bogus"},
      {{"coordinator", "--num-stages=-1"},
       2,
       "invalid value '-1' for '--num-stages <NUM_STAGES>': invalid digit found in string"},
      {{"coordinator", "--serving-model-repo", "o/n"}, 2, "--provision-serving-model"},
      {{"coordinator", "--help"}, 0, "Usage: quorvane coordinator"},
  };
  for (const auto& c : cases) {
    ScopedEnv creds("QUORVANE_VYRE_CREDENTIALS", nullptr);
    const Parsed r = parse(c.words);
    const std::string joined = c.words.empty() ? "" : c.words.front();
    EXPECT_FALSE(r.outcome.cli.has_value()) << joined;
    EXPECT_EQ(r.outcome.exit_status, c.status) << joined << "\n" << r.err;
    const std::string& stream = c.status == 0 ? r.out : r.err;
    EXPECT_NE(stream.find(c.needle), std::string::npos) << joined << ": " << stream;
  }
}

TEST(CommandTable, NodeListShowsShortAboutOnly) {
  const Parsed r = parse({"node", "-h"});
  EXPECT_NE(r.out.find("Foreground worker (what `up` spawns). Persistent identity + reconnect"),
            std::string::npos);
  EXPECT_EQ(r.out.find("76 when"), std::string::npos);
}

TEST(CommandTable, SmallVerbDefaults) {
  ScopedEnv key("QUORVANE_API_KEY", nullptr);
  ScopedEnv token("QUORVANE_ACCESS_TOKEN", nullptr);
  const auto chat = as<ChatArgs>(parse({"chat"}));
  EXPECT_EQ(chat.model, "");
  EXPECT_EQ(chat.api, "127.0.0.1:8080");
  EXPECT_FALSE(chat.api_key);
  EXPECT_TRUE(chat.message.empty());
  EXPECT_FALSE(chat.redact_pii);

  const auto words = as<ChatArgs>(parse({"chat", "hello", "there", "--redact-pii"}));
  EXPECT_EQ(words.message, (std::vector<std::string>{"hello", "there"}));
  EXPECT_TRUE(words.redact_pii);

  const auto dep = as<DeploymentsArgs>(parse({"deployments"}));
  EXPECT_EQ(dep.addr, "127.0.0.1:8080");
  EXPECT_FALSE(dep.cluster);
  EXPECT_EQ(as<DashboardArgs>(parse({"dashboard"})).coordinator, "http://127.0.0.1:8080");
  const auto node = as<NodeArgs>(parse({"node", "attest-selftest"}));
  EXPECT_EQ(std::get<AttestSelftestArgs>(node.cmd).attestation, "self-provisioned");

  const auto pw = as<PrepareWeightsArgs>(parse({"prepare-weights", "--hf-model-dir", "m"}));
  EXPECT_EQ(pw.min_free_bytes, 2147483648u);
  EXPECT_FALSE(pw.expert_quant_bits);
  const auto pw0 =
      as<PrepareWeightsArgs>(parse({"prepare-weights", "--hf-model-dir", "m", "--min-free-bytes",
                                    "0", "--expert-quant-bits", " 4 ", "--force"}));
  EXPECT_EQ(pw0.min_free_bytes, 0u);
  EXPECT_EQ(pw0.expert_quant_bits, "4");
  EXPECT_TRUE(pw0.force);
  EXPECT_EQ(as<PrepareWeightsArgs>(parse({"prepare-weights", "--hf-model-dir", "m",
                                          "--min-free-bytes", "18446744073709551615"}))
                .min_free_bytes,
            18446744073709551615u);

  for (const char* t : {"local", "global", "ws://127.0.0.1:7070"}) {
    EXPECT_EQ(as<UseArgs>(parse({"use", t})).target, t);
  }
}

TEST(CommandTable, EnvironmentFallbacksAndSecretsInHelp) {
  ScopedEnv key("QUORVANE_API_KEY", "sk-very-secret-value");
  ScopedEnv token("QUORVANE_ACCESS_TOKEN", "tok-very-secret-value");
  EXPECT_EQ(as<ChatArgs>(parse({"chat"})).api_key, "sk-very-secret-value");
  EXPECT_EQ(as<ChatArgs>(parse({"chat", "--api-key", "flag"})).api_key, "flag");
  EXPECT_EQ(as<ChatArgs>(parse({"chat"})).auth.access_token, "tok-very-secret-value");
  const Parsed help = parse({"chat", "--help"});
  EXPECT_NE(help.out.find("QUORVANE_API_KEY"), std::string::npos);
  EXPECT_EQ(help.out.find("very-secret"), std::string::npos) << help.out;

  {
    ScopedEnv creds("QUORVANE_VYRE_CREDENTIALS", "/c.json");
    const auto node = as<NodeArgs>(parse({"node", "owner-proof"}));
    EXPECT_EQ(std::get<OwnerProofArgs>(node.cmd).vyre_credentials, "/c.json");
  }
  ScopedEnv creds("QUORVANE_VYRE_CREDENTIALS", nullptr);
  EXPECT_EQ(parse({"node", "owner-proof"}).outcome.exit_status, 2);
}

TEST(CommandTable, NodeUpAndRunTakeTheSameWords) {
  const std::vector<std::string> rest = {"--coordinator", "ws://h:1", "--x"};
  std::vector<std::string> up = {"node", "up"}, run = {"node", "run"};
  up.insert(up.end(), rest.begin(), rest.end());
  run.insert(run.end(), rest.begin(), rest.end());
  EXPECT_EQ(std::get<NodeUp>(as<NodeArgs>(parse(up)).cmd).args.rest, rest);
  EXPECT_EQ(std::get<NodeRun>(as<NodeArgs>(parse(run)).cmd).args.rest, rest);
  EXPECT_TRUE(std::holds_alternative<NodeDown>(as<NodeArgs>(parse({"node", "down"})).cmd));
  EXPECT_TRUE(std::holds_alternative<UpArgs>(parse({"up"}).outcome.cli->cmd));
}

TEST(CommandTable, CorpusOptionsAndHiddenValidation) {
  const auto up = as<UpArgs>(parse({"up", "--fineweb-train", "d/shard.bin", "--fineweb-val", "v"}));
  EXPECT_EQ(up.corpus.fineweb_train, "d/shard.bin");
  EXPECT_EQ(up.corpus.fineweb_val, "v");
  for (const char* verb : {"up", "train"}) {
    const Parsed help = parse({verb, "--help"});
    EXPECT_NE(help.out.find("--fineweb-train"), std::string::npos);
    EXPECT_EQ(help.out.find("--fineweb-val"), std::string::npos);
  }
}

TEST(CommandTable, EvalRecords) {
  const auto run =
      std::get<EvalRun>(as<EvalArgs>(parse({"eval", "run", "--output-path", "out", "--job", "j",
                                            "--step", "7", "--", "--tasks", "hellaswag"}))
                            .cmd);
  EXPECT_EQ(run.bin, "lm_eval");
  EXPECT_EQ(run.options.step, 7u);
  EXPECT_EQ(run.options.http, "127.0.0.1:8080");
  EXPECT_EQ(run.lm_eval_args, (std::vector<std::string>{"--tasks", "hellaswag"}));
  EXPECT_EQ(parse({"eval", "ingest", "--job", "j", "--step", "1"}).outcome.exit_status, 2);
}

TEST(CommandTable, VerbNames) {
  EXPECT_EQ(verb_name(parse({"node", "attest-selftest"}).outcome.cli->cmd), "node attest-selftest");
  EXPECT_EQ(verb_name(parse({"env", "list"}).outcome.cli->cmd), "env list");
  EXPECT_EQ(verb_name(parse({"coordinator", "--num-stages", "3"}).outcome.cli->cmd), "coordinator");
}

TEST(CorpusArgs, Selector) {
  EXPECT_EQ(CorpusArgs{}.selector().value(), std::nullopt);
  const CorpusArgs train{"./a/../shard.bin", {}};
  EXPECT_EQ(train.selector().value(), "./a/../shard.bin");
  const CorpusArgs with_val[] = {{{}, "v"}, {"t", "v"}};
  for (const CorpusArgs& c : with_val) {
    auto r = c.selector();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("--fineweb-val is not supported: a mesh that"));
  }
  const CorpusArgs not_utf8{"d/\xff.bin", {}};
  auto bad = not_utf8.selector();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "shard path is not valid UTF-8: d/\xef\xbf\xbd.bin");
}

}  // namespace
}  // namespace quorvane::cli
