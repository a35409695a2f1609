#include "cli/command_table.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>

#include "cli/version.h"
#include "coordinator/options/option_table.h"
#include "home/config.h"

namespace quorvane::cli {
namespace {

using Policy = CLI::MultiOptionPolicy;

// Values that must be text refuse invalid UTF-8.
const CLI::Validator kText(
    [](std::string& s) { return home::valid_utf8(s) ? std::string() : "value is not valid UTF-8"; },
    "", "");

// A decimal unsigned 64-bit number ("+" allowed in front, nothing else).
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

const CLI::Validator kU64(
    [](std::string& s) {
      return parse_u64(s) ? std::string() : "invalid digit found in string or number too large";
    },
    "", "");

// The routed-expert quantisation setting: off, 2, 4 or 8 after trimming.
const CLI::Validator kExpertQuant(
    [](std::string& s) {
      const std::string_view t = home::trim(s);
      if (t == "off" || t == "2" || t == "4" || t == "8") {
        s = std::string(t);
        return std::string();
      }
      return std::string("expected off, 2, 4 or 8");
    },
    "", "");

// Declares `--<name>` for one value; the value name is the upper-case field name.
CLI::Option* opt(CLI::App* app, const std::string& flag, std::string& into, const std::string& help,
                 bool text = true) {
  std::string vname = flag.starts_with("--") ? flag.substr(2) : flag;
  for (char& c : vname) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
  auto* o = app->add_option(flag, into, help)->type_name(vname)->multi_option_policy(Policy::Throw);
  if (text) o->check(kText);
  return o;
}

CLI::Option* opt(CLI::App* app, const std::string& flag, std::optional<std::string>& into,
                 const std::string& help, bool text = true) {
  std::string vname = flag.starts_with("--") ? flag.substr(2) : flag;
  for (char& c : vname) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
  auto* o = app->add_option_function<std::string>(
                   flag, [&into](const std::string& v) { into = v; }, help)
                ->type_name(vname)
                ->multi_option_policy(Policy::Throw);
  if (text) o->check(kText);
  return o;
}

CLI::Option* flag(CLI::App* app, const std::string& name, bool& into, const std::string& help) {
  return app->add_flag(name, into, help)
      ->disable_flag_override()
      ->multi_option_policy(Policy::Throw);
}

void add_corpus(CLI::App* app, CorpusArgs& c) {
  opt(app, "--fineweb-train", c.fineweb_train,
      "FineWeb train tokens the mesh trains on: a modded-nanogpt `.bin` shard or a directory of "
      "them (GPT-2 BPE ids). Must live inside this host's `~/.quorvane/datasets` \xe2\x80\x94 a "
      "node only opens shards inside its own dataset root. Omit it to train on the synthetic "
      "stream. The mesh computes no validation loss, so no validation shard goes with it",
      false);
  opt(app, "--fineweb-val", c.fineweb_val, "", false)->group("");
}

void add_auth(CLI::App* app, AuthArgs& a) {
  opt(app, "--access-token", a.access_token,
      "A coordinator session **access token** to send as `Authorization: Bearer`, skipping the "
      "VYRE login. Env: `QUORVANE_ACCESS_TOKEN`. Help shows the variable's name but never its "
      "value, so a help screen never prints a live session bearer into scrollback, logs or "
      "problem reports")
      ->envname("QUORVANE_ACCESS_TOKEN");
  opt(app, "--vyre-credentials", a.vyre_credentials,
      "Path to a VYRE credentials JSON (`{account_id, public_key, private_key}` \xe2\x80\x94 the "
      "`vyre-cli` `~/.vyre-credentials/<network>/<account>.json` format). The CLI signs a VEP-413 "
      "challenge with this key and exchanges it for a session token. Env: "
      "`QUORVANE_VYRE_CREDENTIALS`",
      false)
      ->envname("QUORVANE_VYRE_CREDENTIALS");
}

void add_ingest_options(CLI::App* app, EvalIngestOptions& o, bool with_help) {
  auto h = [&](const char* text) { return with_help ? std::string(text) : std::string(); };
  opt(app, "--job", o.job, h("The training job id (uuid) whose leaderboard these scores attach to"))
      ->required();
  app->add_option("--step", o.step,
                  h("The checkpoint training step these scores are for (joins the loss curve)"))
      ->type_name("STEP")
      ->check(kU64)
      ->required()
      ->multi_option_policy(Policy::Throw);
  opt(app, "--http", o.http,
      h("Coordinator HTTP address (host:port or URL). Defaults to the local serve bind"))
      ->capture_default_str();
  opt(app, "--model", o.model,
      h("Override the model tag on every row (e.g. `qwen3.5#7`). Defaults to the `model=` value "
        "parsed from the run's `model_args`"));
  opt(app, "--checkpoint-uri", o.checkpoint_uri,
      h("Optional checkpoint URI to record on each row (provenance)"));
  add_auth(app, o.auth);
}

// Storage the parser writes into; the chosen verb's part becomes the Cmd.
struct Slots {
  UseArgs use;
  UpArgs up;
  TrainArgs train;
  NodeRunArgs node_up, node_run;
  AttestSelftestArgs attest;
  OwnerProofArgs owner_proof;
  ServeArgs serve;
  PrepareWeightsArgs prepare;
  std::string min_free_bytes = "2147483648";
  ChatArgs chat;
  ModelsArgs models;
  DeploymentsArgs deployments;
  EvalIngest ingest;
  EvalRun eval_run;
  ExperimentArgs experiment;
  PublishArgs publish;
  EnvArgs env;
  DashboardArgs dashboard;
  std::unique_ptr<coordinator::ParsedCoordinatorOptions> coordinator;
  std::vector<std::string> help_words;
};

// Sub-commands of a verb whose records belong to a subsystem not in this build.
CLI::App* pending(CLI::App* parent, const std::string& name, const std::string& about) {
  auto* sub = parent->add_subcommand(name, about);
  sub->allow_extras();
  return sub;
}

struct Grammar {
  CLI::App app{"QuorVane: decentralized confidential train & serve", "quorvane"};
  CLI::App *use, *up, *train, *node, *node_up, *node_down, *node_status, *node_run, *attest,
      *owner_proof, *serve, *prepare, *chat, *models, *deployments, *eval, *ingest, *eval_run,
      *experiment, *publish, *env, *dashboard, *coordinator, *help;
  // The descriptions the `--help` page shows in place of the one-line about.
  std::map<const CLI::App*, std::string> long_about;

  explicit Grammar(Slots& s) {
    app.set_version_flag("-V,--version", "quorvane " + std::string(version_text()));
    app.require_subcommand(0, 1);

    use = app.add_subcommand(
        "use", "Set the active target every verb dials: `local`, `global`, or a ws URL");
    opt(use, "target", s.use.target, "`local` | `global` | `ws://host:port`");
    use->get_option("target")->required();

    up = pending(&app, "up", "One process: a coordinator + N nodes (the local mesh)");
    add_corpus(up, s.up.corpus);

    train =
        pending(&app, "train", "Canned one-command training run (drives a mesh and prints loss)");
    add_corpus(train, s.train.corpus);

    node = app.add_subcommand("node", "Run a provider node (up / down / status / run)");
    node->require_subcommand(0, 1);
    node_up = pending(node, "up", "Start the provider node as a background daemon");
    node_down = node->add_subcommand("down", "Stop the running daemon");
    node_status = node->add_subcommand(
        "status", "Show whether the daemon is running, its target, and its identity");
    node_run = pending(node, "run",
                       "Foreground worker (what `up` spawns). Persistent identity + reconnect");
    long_about[node_run] = "Foreground worker (what `up` spawns). Persistent identity + reconnect.";
    node_run->footer(
        "Exit codes a supervisor can act on, besides 0 and 1: 76 when the pool runs a newer "
        "protocol than this build (install the release that speaks it), 75 when an older one "
        "(wait for the pool to move, or install the release that speaks its version), and 78 when "
        "the coordinator refuses this machine as too small for its model (without a status "
        "socket).");
    attest = node->add_subcommand(
        "attest-selftest",
        "Validate this node's attestation locally (\xc2\xa7"
        "6): provision the key, sign, and "
        "verify against the root to pin \xe2\x80\x94 proving the chain works before it joins");
    opt(attest, "--attestation", s.attest.attestation,
        "Mode to test: `self-provisioned` (default) or `secure-enclave`. (`stub`/`bundle` aren't "
        "self-rooted, so there's nothing to verify locally.)")
        ->capture_default_str();
    owner_proof = node->add_subcommand(
        "owner-proof",
        "Print the `QUORVANE_OWNER_*` env that binds this node to your VYRE account, signed with "
        "your account's full-access key (#382)");
    owner_proof->footer(
        "Two things this cannot check without the chain, both of which leave the node anonymous: "
        "that the key is **full-access** rather than function-call, and that the account exists "
        "on the network the coordinator runs against (testnet credentials against a mainnet pool "
        "bind nothing). Confirm the binding from the coordinator, not from this command "
        "succeeding.");
    opt(owner_proof, "--vyre-credentials", s.owner_proof.vyre_credentials,
        "Path to the VYRE credentials JSON holding a **full-access** key on the owning account "
        "\xe2\x80\x94 the `vyre-cli` `~/.vyre-credentials/<network>/<account>.json` format. Falls "
        "back to `QUORVANE_VYRE_CREDENTIALS`. The private key is read, never printed and never "
        "sent anywhere: signing is local",
        false)
        ->envname("QUORVANE_VYRE_CREDENTIALS")
        ->required();
    opt(owner_proof, "--node-pubkey", s.owner_proof.node_pubkey,
        "Sign for this node identity (64 hex chars, the pubkey `quorvane node status` prints) "
        "instead of this machine's own \xe2\x80\x94 for provisioning a node elsewhere");
    opt(owner_proof, "--recipient", s.owner_proof.recipient,
        "The coordinator's VEP-413 audience. Only set this if the deployment moved "
        "`LoginAuthConfig::recipient` off its default");

    serve = pending(&app, "serve",
                    "Serve an OpenAI-compatible inference API (preset | HF dir | checkpoint)");
    opt(serve, "model", s.serve.model,
        "What to serve; a LoRA handle `vyre://<job>/adapters/<name>` deploys that adapter onto "
        "the coordinator named by --to");
    opt(serve, "--undeploy", s.serve.undeploy,
        "Free the adapter slot `<base>#<id>` that a deploy printed, on the coordinator named by "
        "--to");
    opt(serve, "--to", s.serve.to,
        "The coordinator to deploy to: an http(s) origin, a host:port, or a target name");
    add_auth(serve, s.serve.auth);

    prepare = app.add_subcommand(
        "prepare-weights",
        "Build (import + quantize) a HuggingFace model into a reusable mmap serve artifact ahead "
        "of time, so the next `serve` of it starts in seconds (#1459 build-once). Same default "
        "store and `--expert-quant-bits` as `serve`, so the artifact is reused (#2590)");
    opt(prepare, "--hf-model-dir", s.prepare.hf_model_dir,
        "HuggingFace model directory (`config.json` + `*.safetensors` [+ `tokenizer.json`])")
        ->required();
    opt(prepare, "--store", s.prepare.store,
        "Weights store to write the artifact into \xe2\x80\x94 the store `serve` reads "
        "(`--checkpoint-store-base`). Defaults to the same `~/.quorvane/checkpoints` that "
        "`quorvane serve` defaults to");
    opt(prepare, "--state-base", s.prepare.state_base,
        "The serving coordinator's state base, where the artifact's digest is recorded: a "
        "coordinator reuses the artifact only with that record (#2807). Defaults to the one "
        "`quorvane serve` uses for `--store` (`~/.quorvane/state` for the default store, "
        "`<store>-state` for any other); the printed commands pass it");
    opt(prepare, "--expert-quant-bits", s.prepare.expert_quant_bits,
        "DeepSeek-V4 routed-expert quantization: `2` (ds4 2-bit experts \xe2\x80\x94 what fits "
        "DeepSeek-V4-Flash in 128 GB) or `off` (dense experts; does not fit a 284B model). Unset "
        "\xe2\x87\x92 `QUORVANE_V4_EXPERT_QUANT_BITS`, else `2`. Part of the artifact key, and the "
        "same flag with the same default on `quorvane serve` / `quorvane coordinator`, so a serve "
        "with matching flags reuses this build. No effect (and not keyed) for models without V4 "
        "routed experts")
        ->type_name("2|off")
        ->transform(kExpertQuant);
    flag(prepare, "--force", s.prepare.force,
         "Rebuild even if an up-to-date artifact already exists");
    opt(prepare, "--min-free-bytes", s.min_free_bytes,
        "Free space the weights store must keep. The build is refused up front if this "
        "model-sized write would take the filesystem below it \xe2\x80\x94 the same floor the "
        "coordinator holds against its own assembly writes and against a node's gateway `PUT`, so "
        "building ahead cannot fill a volume that `serve` then needs. `0` disables the floor, not "
        "the \"does it fit at all\" check")
        ->check(kU64)
        ->capture_default_str();

    chat = app.add_subcommand(
        "chat", "Stream a one-shot chat against a served model's HTTP API (no `curl` needed)");
    chat->allow_extras(false);
    opt(chat, "--model", s.chat.model,
        "Model id to address, as `/v1/models` lists it (a LoRA: `<base>#<id>` or `<base>#<name>`); "
        "a name no deployed model has is refused (`404 model_not_found`). Leave empty to chat with "
        "the one model the server deploys (refused while it deploys several)");
    opt(chat, "--api", s.chat.api,
        "The OpenAI-compatible serve API (NOT the `ws://` control plane): a `host:port` for a "
        "plaintext local `quorvane serve`, or a full URL such as `https://api.quorvane.net` for "
        "the public network \xe2\x80\x94 the origin, with or without `/v1`")
        ->capture_default_str();
    opt(chat, "--api-key", s.chat.api_key,
        "API key sent as `Authorization: Bearer`, issued by the coordinator's operator in the "
        "coordinator's API-key form (its key-kind prefix followed by the key). The public network "
        "requires one. A local serve with keys switched off still checks a key of that form and "
        "answers 401 to one it did not mint, so leave it unset for a keyless serve. Refused over "
        "plaintext `http://` to any host but this machine. An API key never selects a private "
        "LoRA (chat with your own `<base>#<id>` signed in, below)")
        ->envname("QUORVANE_API_KEY");
    add_auth(chat, s.chat.auth);
    flag(chat, "--redact-pii", s.chat.redact_pii,
         "Scrub PII (emails / phones / cards / SSNs / IPs / API keys with a known prefix / JWTs) "
         "from the prompt before it reaches the serving node (E5 #192)");
    chat->add_option("message", s.chat.message,
                     "The message to send \xe2\x80\x94 all trailing words are joined into one "
                     "prompt. Omit it to enter interactive mode")
        ->type_name("MESSAGE")
        ->check(kText);

    models = app.add_subcommand(
        "models", "List the architectures the catalog can serve/train (the names `serve` accepts)");
    opt(models, "--catalog-dir", s.models.catalog_dir,
        "Overlay `<name>.json` arch specs from this directory on top of the built-in catalog (the "
        "same dir `serve`/`experiment` read)",
        false);
    flag(models, "--json", s.models.json,
         "Emit the catalog as JSON instead of a table (for scripts / the dashboard)");

    deployments = app.add_subcommand(
        "deployments",
        "List a coordinator's runtime deployments (`--cluster` for the node memory + co-residency "
        "map). Read-only `/v1/observability/*` view");
    opt(deployments, "--addr", s.deployments.addr, "Coordinator HTTP address (the `--http-bind`)")
        ->capture_default_str();
    flag(deployments, "--cluster", s.deployments.cluster,
         "Show the cluster memory + co-residency map instead of the deployment list");
    flag(deployments, "--json", s.deployments.json,
         "Emit raw JSON instead of a table (for scripts / the dashboard)");

    eval =
        app.add_subcommand("eval", "Ingest lm-eval-harness results into a job's leaderboard (M4)");
    eval->require_subcommand(0, 1);
    ingest = eval->add_subcommand(
        "ingest",
        "Parse an lm-eval `results.json` (or output dir) and POST it to a job's leaderboard");
    opt(ingest, "--results", s.ingest.results,
        "Path to lm-eval's `results.json`, or a directory to search for the newest `results*.json` "
        "(lm-eval writes `<output_path>/<model>/results_<ts>.json`)",
        false)
        ->required();
    add_ingest_options(ingest, s.ingest.options, true);
    eval_run = eval->add_subcommand(
        "run", "Run `lm_eval` (passthrough args after `--`), then ingest its output");
    opt(eval_run, "--output-path", s.eval_run.output_path,
        "Directory lm-eval writes results into (passed as `--output_path`), then searched for the "
        "produced `results*.json`",
        false)
        ->required();
    add_ingest_options(eval_run, s.eval_run.options, false);
    opt(eval_run, "--bin", s.eval_run.bin, "The `lm_eval` binary to invoke")->capture_default_str();
    eval_run
        ->add_option("lm_eval_args", s.eval_run.lm_eval_args,
                     "Arguments passed through to `lm_eval` (everything after `--`), e.g. "
                     "`--model local-completions --model_args base_url=\xe2\x80\xa6 --tasks "
                     "hellaswag`")
        ->type_name("LM_EVAL_ARGS");

    experiment = app.add_subcommand(
        "experiment",
        "Architecture search (register / run / score / verdict): run a budgeted "
        "baseline-vs-candidate experiment, score at equal compute, persist the verdict, and bless "
        "a winning candidate's kernels (M4)");
    experiment->require_subcommand(0, 1);
    for (const char* name : {"register", "run", "score", "verdict", "list"}) {
      pending(experiment, name, "");
    }

    publish = pending(&app, "publish",
                      "Publish a trained model to a (global) coordinator with visibility + price");

    env = app.add_subcommand(
        "env", "Manage published RL environments (publish an env to a coordinator's registry)");
    env->require_subcommand(0, 1);
    for (const char* name : {"publish", "list", "get", "deprecate", "test"}) pending(env, name, "");

    dashboard =
        app.add_subcommand("dashboard", "Launch the local dashboard (Next.js observability UI)");
    opt(dashboard, "--coordinator", s.dashboard.coordinator,
        "Coordinator HTTP API the dashboard reads (defaults to the local mesh). For a hosted "
        "public tier, point this at the public coordinator's URL")
        ->capture_default_str();
    flag(dashboard, "--production", s.dashboard.production,
         "Serve a production build (`npm run build` + `npm start`) instead of the dev server "
         "\xe2\x80\x94 the hosted-public-tier path (#385). Slower to start (it builds first) but "
         "then serves pre-compiled output");

    coordinator = app.add_subcommand(
        "coordinator",
        "Raw coordinator passthrough (full control plane). Boxed: its arg set is large and would "
        "otherwise bloat every `Cmd` variant");
    s.coordinator = coordinator::declare_coordinator_options(*coordinator);

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("subcommand", s.help_words, "Print help for the subcommand(s)")
        ->type_name("COMMAND");
  }
};

// "quorvane node run" for the `run` command under `node`.
std::string full_name(const CLI::App* app) {
  const CLI::App* parent = app->get_parent();
  return parent == nullptr ? app->get_name() : full_name(parent) + " " + app->get_name();
}

// The command's help with its usage line naming the whole command path. The
// formatter is asked directly: `App::help` answers with the help of a parsed
// sub-command instead (so `help` itself would print its own page).
std::string help_of(const CLI::App* app) {
  std::string text =
      app->get_formatter()->make_help(app, app->get_name(), CLI::AppFormatMode::Normal);
  const std::string from = "Usage: " + app->get_name();
  if (const size_t at = text.find(from); at != std::string::npos) {
    text.replace(at, from.size(), "Usage: " + full_name(app));
  }
  return text;
}

// The deepest command the parser got to.
const CLI::App* concerned(const CLI::App* app) {
  for (const CLI::App* sub : app->get_subcommands()) {
    if (sub->parsed()) return concerned(sub);
  }
  return app;
}

std::string usage_line(const CLI::App* app) {
  std::istringstream in(help_of(app));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Usage:")) return line;
  }
  return "Usage: " + app->get_name();
}

int refuse(const CLI::App* app, std::string_view what, std::ostream& err) {
  err << "error: " << what << "\n\n"
      << usage_line(app) << "\n\nFor more information, try '--help'.\n";
  return 2;
}

std::vector<std::string> rest_of(const CLI::App* app) { return app->remaining(); }

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  Slots s;
  Grammar g(s);
  if (args.size() <= 1) {
    err << g.app.help();
    return {std::nullopt, 2};
  }
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    g.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    CLI::App* target = const_cast<CLI::App*>(concerned(&g.app));
    // `--help` shows the long page, `-h` the short one.
    if (std::find(args.begin() + 1, args.end(), "--help") != args.end()) {
      if (auto it = g.long_about.find(target); it != g.long_about.end()) {
        target->description(it->second);
      }
      if (target == g.coordinator) coordinator::use_long_help(*s.coordinator);
    }
    out << help_of(target);
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    out << g.app.help("", CLI::AppFormatMode::All);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, refuse(concerned(&g.app), e.what(), err)};
  }

  if (g.help->parsed()) {
    const CLI::App* target = &g.app;
    for (const auto& w : s.help_words) {
      const CLI::App* next = nullptr;
      for (const CLI::App* sub : target->get_subcommands({})) {
        if (sub->get_name() == w) next = sub;
      }
      if (next == nullptr) {
        return {std::nullopt, refuse(&g.app, "the subcommand '" + w + "' wasn't recognized", err)};
      }
      target = next;
    }
    out << help_of(target);
    return {std::nullopt, 0};
  }

  // A command that needs a sub-verb and got none answers with its help.
  for (const CLI::App* parent :
       std::initializer_list<const CLI::App*>{&g.app, g.node, g.eval, g.experiment, g.env}) {
    if ((parent == &g.app || parent->parsed()) && parent->get_subcommands().empty()) {
      err << help_of(parent);
      return {std::nullopt, 2};
    }
  }

  auto done = [](Cmd cmd) { return ParseOutcome{Cli{std::move(cmd)}, 0}; };
  if (g.use->parsed()) return done(std::move(s.use));
  if (g.up->parsed()) {
    s.up.rest = rest_of(g.up);
    return done(std::move(s.up));
  }
  if (g.train->parsed()) {
    s.train.rest = rest_of(g.train);
    return done(std::move(s.train));
  }
  if (g.node->parsed()) {
    if (g.node_up->parsed()) {
      s.node_up.rest = rest_of(g.node_up);
      return done(NodeArgs{NodeUp{std::move(s.node_up)}});
    }
    if (g.node_down->parsed()) return done(NodeArgs{NodeDown{}});
    if (g.node_status->parsed()) return done(NodeArgs{NodeStatus{}});
    if (g.node_run->parsed()) {
      s.node_run.rest = rest_of(g.node_run);
      return done(NodeArgs{NodeRun{std::move(s.node_run)}});
    }
    if (g.attest->parsed()) return done(NodeArgs{std::move(s.attest)});
    return done(NodeArgs{std::move(s.owner_proof)});
  }
  if (g.serve->parsed()) {
    s.serve.rest = rest_of(g.serve);
    return done(std::move(s.serve));
  }
  if (g.prepare->parsed()) {
    s.prepare.min_free_bytes = *parse_u64(s.min_free_bytes);
    return done(std::move(s.prepare));
  }
  if (g.chat->parsed()) return done(std::move(s.chat));
  if (g.models->parsed()) return done(std::move(s.models));
  if (g.deployments->parsed()) return done(std::move(s.deployments));
  if (g.eval->parsed()) {
    if (g.ingest->parsed()) return done(EvalArgs{std::move(s.ingest)});
    return done(EvalArgs{std::move(s.eval_run)});
  }
  if (g.experiment->parsed()) {
    const CLI::App* sub = g.experiment->get_subcommands().front();
    s.experiment.sub = sub->get_name();
    s.experiment.rest = rest_of(sub);
    return done(std::move(s.experiment));
  }
  if (g.publish->parsed()) {
    s.publish.rest = rest_of(g.publish);
    return done(std::move(s.publish));
  }
  if (g.env->parsed()) {
    const CLI::App* sub = g.env->get_subcommands().front();
    s.env.sub = sub->get_name();
    s.env.rest = rest_of(sub);
    return done(std::move(s.env));
  }
  if (g.dashboard->parsed()) return done(std::move(s.dashboard));
  auto coordinator_args = coordinator::coordinator_args_from_parsed(*s.coordinator);
  if (!coordinator_args)
    return {std::nullopt, refuse(g.coordinator, coordinator_args.error(), err)};
  return done(std::make_unique<CoordinatorArgs>(std::move(*coordinator_args)));
}

std::string verb_name(const Cmd& cmd) {
  static constexpr const char* kNames[] = {
      "use",  "up",        "train",       "node", "serve",      "prepare-weights",
      "chat", "models",    "deployments", "eval", "experiment", "publish",
      "env",  "dashboard", "coordinator"};
  std::string name = kNames[cmd.index()];
  if (const auto* n = std::get_if<NodeArgs>(&cmd)) {
    static constexpr const char* kSub[] = {"up",         "down", "status", "run", "attest-selftest",
                                           "owner-proof"};
    name += std::string(" ") + kSub[n->cmd.index()];
  } else if (const auto* e = std::get_if<EvalArgs>(&cmd)) {
    name += e->cmd.index() == 0 ? " ingest" : " run";
  } else if (const auto* x = std::get_if<ExperimentArgs>(&cmd)) {
    name += " " + x->sub;
  } else if (const auto* v = std::get_if<EnvArgs>(&cmd)) {
    name += " " + v->sub;
  }
  return name;
}

}  // namespace quorvane::cli
