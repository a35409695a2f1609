// The parsed command line: one `Cmd`, the verb that was chosen, with its
// argument record. Records of verbs whose subsystem is not part of this build
// keep the words they were given (`rest`) so the verb can refuse plainly.
//
//   auto parsed = cli::parse_command_line(argc, argv);   // command_table.h
//   std::visit(..., parsed.cli->cmd);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/error.h"
#include "coordinator/options/coordinator_args.h"

namespace quorvane::cli {

// The corpus options folded into `up` and `train`.
struct CorpusArgs {
  std::optional<std::string> fineweb_train;  // an OS path
  std::optional<std::string> fineweb_val;    // accepted by the parser, refused here

  // The training shard's path text, nothing for the synthetic stream, or an
  // error for a validation shard or a path that is not UTF-8.
  std::expected<std::optional<std::string>, Error> selector() const;
};

// Sign-in options of the client verbs.
struct AuthArgs {
  std::optional<std::string> access_token;
  std::optional<std::string> vyre_credentials;  // an OS path
};

struct UseArgs {
  std::string target;
};

struct UpArgs {
  CorpusArgs corpus;
  std::vector<std::string> rest;
};

struct TrainArgs {
  CorpusArgs corpus;
  std::vector<std::string> rest;
};

struct NodeRunArgs {
  std::vector<std::string> rest;
};

struct AttestSelftestArgs {
  std::string attestation = "self-provisioned";
};

struct OwnerProofArgs {
  std::string vyre_credentials;  // an OS path
  std::optional<std::string> node_pubkey;
  std::optional<std::string> recipient;
};

struct NodeUp {
  NodeRunArgs args;
};
struct NodeDown {};
struct NodeStatus {};
struct NodeRun {
  NodeRunArgs args;
};
using NodeCmd =
    std::variant<NodeUp, NodeDown, NodeStatus, NodeRun, AttestSelftestArgs, OwnerProofArgs>;

struct NodeArgs {
  NodeCmd cmd;
};

struct ServeArgs {
  std::optional<std::string> model;
  std::optional<std::string> undeploy;  // BASE#ID
  std::optional<std::string> to;
  AuthArgs auth;
  std::vector<std::string> rest;
};

struct PrepareWeightsArgs {
  std::string hf_model_dir;
  std::optional<std::string> store;
  std::optional<std::string> state_base;
  std::optional<std::string> expert_quant_bits;  // "off", "2", "4" or "8"
  bool force = false;
  uint64_t min_free_bytes = 2147483648ull;
};

struct ChatArgs {
  std::string model;
  std::string api = "127.0.0.1:8080";
  std::optional<std::string> api_key;
  AuthArgs auth;
  bool redact_pii = false;
  std::vector<std::string> message;
};

struct ModelsArgs {
  std::optional<std::string> catalog_dir;
  bool json = false;
};

struct DeploymentsArgs {
  std::string addr = "127.0.0.1:8080";
  bool cluster = false;
  bool json = false;
};

// Options shared by `eval ingest` and `eval run`.
struct EvalIngestOptions {
  std::string job;
  uint64_t step = 0;
  std::string http = "127.0.0.1:8080";
  std::optional<std::string> model;
  std::optional<std::string> checkpoint_uri;
  AuthArgs auth;
};
struct EvalIngest {
  std::string results;  // an OS path
  EvalIngestOptions options;
};
struct EvalRun {
  std::string output_path;  // an OS path
  EvalIngestOptions options;
  std::string bin = "lm_eval";
  std::vector<std::string> lm_eval_args;
};
struct EvalArgs {
  std::variant<EvalIngest, EvalRun> cmd;
};

// A verb with sub-verbs whose records belong to a subsystem not in this build.
struct SubVerbArgs {
  std::string sub;
  std::vector<std::string> rest;
};
struct ExperimentArgs : SubVerbArgs {};
struct EnvArgs : SubVerbArgs {};

struct PublishArgs {
  std::vector<std::string> rest;
};

struct DashboardArgs {
  std::string coordinator = "http://127.0.0.1:8080";
  bool production = false;
};

// The `coordinator` verb's 116 options (coordinator/options/option_table.h).
using CoordinatorArgs = coordinator::CoordinatorArgs;

// In the order of the command table.
using Cmd = std::variant<UseArgs, UpArgs, TrainArgs, NodeArgs, ServeArgs, PrepareWeightsArgs,
                         ChatArgs, ModelsArgs, DeploymentsArgs, EvalArgs, ExperimentArgs,
                         PublishArgs, EnvArgs, DashboardArgs, std::unique_ptr<CoordinatorArgs>>;

struct Cli {
  Cmd cmd;
};

// The verb's name as typed on the command line ("prepare-weights", "node run").
std::string verb_name(const Cmd& cmd);

}  // namespace quorvane::cli
