#include "coordinator/options/option_table.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <variant>
#include <vector>

#include "coordinator/options/text_form.h"

namespace quorvane::coordinator {
namespace {

using A = CoordinatorArgs;
using Target =
    std::variant<std::string A::*, std::optional<std::string> A::*, std::vector<std::string> A::*,
                 uint32_t A::*, uint64_t A::*, std::optional<uint64_t> A::*, float A::*,
                 std::optional<double> A::*, bool A::*, U128 A::*>;

enum Trait : unsigned {
  kNone = 0,
  kHiddenEnv = 1,     // help names the variable, never its value
  kSplitCommas = 2,   // each list value is also split at commas
  kTruthyEnv = 4,     // a flag read from the environment as a truth value
  kChoiceClose = 8,   // the only value is "close"
  kExpertQuant = 16,  // `2` or `off`
};

struct OptionSpec {
  const char* name;        // long name without the dashes
  const char* value_name;  // nullptr for flags
  Target target;
  const char* default_text;  // shown in help and parsed like any value; nullptr: none
  const char* env;           // nullptr: none
  const char* help;
  const char* long_help = nullptr;  // paragraphs the `--help` page adds
  unsigned traits = kNone;
  uint64_t max = 0;             // an upper bound the parser enforces, when not 0
  const char* needs = nullptr;  // another option (long name) this one needs
};

// The option table, in declaration order. The order is the help's order and
// the record's.
const std::array<OptionSpec, 116> kTable = {{
    // Listener, batch and catalog options.
    {"bind", "BIND", &A::bind, "127.0.0.1:7070", nullptr,
     "Bind address for the node-facing WebSocket server"},
    {"http-bind", "HTTP_BIND", &A::http_bind, "127.0.0.1:8080", nullptr,
     "Bind address for the consumer-facing HTTP API (always served; models are deployed at "
     "runtime via `POST /v1/admin/deployments`)"},
    {"batch-offline-concurrency", "BATCH_OFFLINE_CONCURRENCY", &A::batch_offline_concurrency, "1",
     "QUORVANE_BATCH_OFFLINE_CONCURRENCY",
     "Coordinator-local Batch API worker concurrency. Keep low to preserve foreground inference; "
     "raise when dedicating capacity to offline work"},
    {"batch-admission-tokens-per-worker-per-sec", "BATCH_ADMISSION_TOKENS_PER_WORKER_PER_SEC",
     &A::batch_admission_tokens_per_worker_per_sec, "16",
     "QUORVANE_BATCH_ADMISSION_TOKENS_PER_WORKER_PER_SEC",
     "Conservative scheduler admission estimate for how many tokens one offline worker can drain "
     "per second. Used to reject tiers whose queued token debt would exceed their deadline "
     "budget"},
    {"batch-admission-slack-multiplier", "BATCH_ADMISSION_SLACK_MULTIPLIER",
     &A::batch_admission_slack_multiplier, "1", "QUORVANE_BATCH_ADMISSION_SLACK_MULTIPLIER",
     "Extra schedulability slack applied to the Batch API queued-token capacity estimate. `1.0` "
     "admits only work estimated to fit exactly within the tier"},
    {"batch-ttl-multipliers", "BATCH_TTL_MULTIPLIERS", &A::batch_ttl_multipliers, nullptr,
     "QUORVANE_BATCH_TTL_MULTIPLIERS",
     "Batch API TTL price multipliers as `window=multiplier,...`, e.g. "
     "`5m=1.5,20m=1.25,1h=1,2h=0.85,6h=0.7,24h=0.5,auto=0.5`"},
    {"arch-catalog-dir", "ARCH_CATALOG_DIR", &A::arch_catalog_dir, nullptr, nullptr,
     "Directory of `<name>.json` arch specs overlaid onto the built-in catalog (admin update / "
     "author upload)"},
    {"kernel-catalog-dir", "KERNEL_CATALOG_DIR", &A::kernel_catalog_dir, nullptr, nullptr,
     "Directory of `<capability>.json` dynamic-kernel manifests (#1399/#1400). The coordinator "
     "validates every `--kernel-override` selection against this catalog at admission. Unset ⇒ "
     "no dynamic kernels registered"},
    // Default training job.
    {"num-stages", "NUM_STAGES", &A::num_stages, "2", nullptr, "Number of pipeline stages (P)"},
    {"replicas-per-stage", "REPLICAS_PER_STAGE", &A::replicas_per_stage, "1", nullptr,
     "Replicas per stage (R). Total required nodes = num_stages × replicas_per_stage"},
    {"budget-max-steps", "BUDGET_MAX_STEPS", &A::budget_max_steps, nullptr, nullptr,
     "Budget auto-stop (§21.4): stop the job once it reaches this many optimizer steps. The job "
     "is ended before its nodes get `JobStop`: a driven session as `completed`, its client told "
     "why; an autonomous run as `completed`, with no final checkpoint — its last durable state is "
     "its last flush boundary at or below the budget step, and each stage overruns by at most "
     "the step it has in flight. This caps an architecture-search experiment at a fixed spend. "
     "Unset ⇒ no step cap"},
    {"budget-max-tokens", "BUDGET_MAX_TOKENS", &A::budget_max_tokens, nullptr, nullptr,
     "Budget auto-stop: stop once the job has processed this many tokens (`steps · B · T · G · "
     "replicas`)"},
    {"budget-max-flops", "BUDGET_MAX_FLOPS", &A::budget_max_flops, nullptr, nullptr,
     "Budget auto-stop: stop once the job has consumed this many training FLOPs (the `6 · N · "
     "tokens` rule)"},
    {"budget-max-wall-secs", "BUDGET_MAX_WALL_SECS", &A::budget_max_wall_secs, nullptr, nullptr,
     "Budget auto-stop: stop once the job has run this many wall-clock seconds"},
    {"sparta-sync-interval", "SPARTA_SYNC_INTERVAL", &A::sparta_sync_interval, "4294967295",
     nullptr, "SPARTA cross-replica reconcile interval (in steps). Default = disabled"},
    {"sparta-block-window", "SPARTA_BLOCK_WINDOW", &A::sparta_block_window, "0", nullptr,
     "Join-blocking half-window (T2, #182), in steps: defer an otherwise-admissible join while "
     "the live job is within ±this many steps of a SPARTA averaging round, so a joiner never "
     "downloads a torn mid-reduce model. Must satisfy `block_window*2 < sparta_sync_interval` "
     "(validated at startup). Default `0` (no window — single-replica / no-SPARTA)"},
    {"reducer-diloco", nullptr, &A::reducer_diloco, "false", nullptr,
     "Use the **DiLoCo** decoupled outer optimizer as the replica-sync reducer (#845) instead of "
     "plain SPARTA averaging. Only meaningful for R > 1; at `--outer-lr 1 --outer-momentum 0` it "
     "is identical to SPARTA. Like every reducer flag (with `--outer-lr`, `--outer-momentum`, "
     "`--reducer-trimmed-mean`, `--trim-frac`), it applies to new runs only: a resumed run keeps "
     "the reducer it was saved with, whatever the flags say when the coordinator restarts "
     "(#2808)"},
    {"outer-lr", "OUTER_LR", &A::outer_lr, "1", nullptr,
     "DiLoCo outer-optimizer learning rate (only with `--reducer-diloco`)"},
    {"outer-momentum", "OUTER_MOMENTUM", &A::outer_momentum, "0", nullptr,
     "DiLoCo outer-optimizer Nesterov momentum (only with `--reducer-diloco`)"},
    {"reducer-trimmed-mean", nullptr, &A::reducer_trimmed_mean, "false", nullptr,
     "Use the Byzantine-resilient **trimmed-mean** replica-sync reducer (#831) instead of the "
     "flat SPARTA average — drops the highest/lowest `--trim-frac` of replica values per "
     "coordinate, bounding a poisoning/colluding minority. Only meaningful for R > 1. Mutually "
     "exclusive with `--reducer-diloco` (trimmed-mean wins if both). New runs only: a resumed run "
     "keeps its saved reducer (#2808)"},
    {"trim-frac", "TRIM_FRAC", &A::trim_frac, "0.25", nullptr,
     "Trim fraction for `--reducer-trimmed-mean` (each end, per coordinate). `0.25` tolerates a "
     "~25% Byzantine minority; clamped to `[0, 0.49]`"},
    {"quantize-payload", nullptr, &A::quantize_payload, "false", nullptr,
     "Int8-quantize the replica-sync payload on the wire (#845-3): ~4× smaller SPARTA/DiLoCo "
     "frames at a small, sim-validated convergence cost. Off by default"},
    {"pipeline-quant-int8", nullptr, &A::pipeline_quant_int8, "false", nullptr,
     "Symmetric int8 compression for cross-stage activation and gradient cut tensors on "
     "multi-stage arch training. Reduces WAN bytes by about 4×; opt-in because it changes "
     "training numerics"},
    {"enforce-one-device-one-node", nullptr, &A::enforce_one_device_one_node, "false", nullptr,
     "#830 Sybil resistance: enforce one hardware device ⇒ one node at admission (refuse a "
     "second NodeId from an attested device already held by a live node). Off by default; enable "
     "for a hardware-attested fleet of distinct machines"},
    // Checkpoints.
    {"checkpoint-flush-every-steps", "CHECKPOINT_FLUSH_EVERY_STEPS",
     &A::checkpoint_flush_every_steps, nullptr, nullptr,
     "Encrypted shard checkpoint cadence. `None` disables"},
    {"checkpoint-store-base", "CHECKPOINT_STORE_BASE", &A::checkpoint_store_base, nullptr, nullptr,
     "Filesystem base path for encrypted shard checkpoints (defaults to ~/.quorvane/checkpoints)"},
    {"checkpoint-gateway-url", "CHECKPOINT_GATEWAY_URL", &A::checkpoint_gateway_url, nullptr,
     "QUORVANE_CHECKPOINT_GATEWAY_PUBLIC_URL",
     "Externally reachable base URL of this coordinator's checkpoint-object gateway (e.g. "
     "`https://ckpt.example.com`), advertised to every node so one on another machine can reach "
     "the weights store. Must be the origin nodes actually dial — behind a TLS proxy that is the "
     "proxy's name, not `--http-bind`. Unset ⇒ nothing is advertised and remote nodes fall back "
     "to `QUORVANE_CHECKPOINT_GATEWAY_URL`"},
    {"checkpoint-store-min-free-bytes", "CHECKPOINT_STORE_MIN_FREE_BYTES",
     &A::checkpoint_store_min_free_bytes, "2147483648", nullptr,
     "Bytes the checkpoint store's filesystem must keep free. A gateway write that would take it "
     "below this is refused with `507` instead of being written, so a node that keeps "
     "checkpointing cannot fill the disk out from under the coordinator — which, when "
     "`--state-base` is unset, is also where the WAL, the auth tables and the billing meters "
     "live. `0` disables the guard (a co-located dev mesh)",
     "Not a per-job quota: one job can still consume everything down to this line."},
    {"checkpoint-retention-sweep-secs", "CHECKPOINT_RETENTION_SWEEP_SECS",
     &A::checkpoint_retention_sweep_secs, "0", nullptr,
     "Sweep the checkpoint store every N seconds for the regenerable bytes of jobs that are "
     "neither live nor resumable — the per-job cold-load slice, the modality tower and a dead "
     "job's crash-resume checkpoints (`__resume__`). `0` (default) disables retention",
     "Without it the store grows with replica churn: one full copy of the model per job ever "
     "assembled. The only other deletions are the user-save pruner's: the newest complete "
     "version of a saved name is never deleted; superseded versions go once nothing references "
     "them. What a sweep may delete is an allowlist of rebuildable shapes — a saved model "
     "(`{job}/weights/<name>`), its DEK and its manifest are never candidates."},
    {"queued-call-allowance-secs", "QUEUED_CALL_ALLOWANCE_SECS", &A::queued_call_allowance_secs,
     "120", nullptr,
     "Seconds a forwarded driven primitive other than a save or a load may hold a node: counted "
     "into the deadline of a `save_weights` or `load_weights` queued behind it on that node. At "
     "most 30 days"},
    {"save-deadline-secs", "SAVE_DEADLINE_SECS", &A::save_deadline_secs, nullptr, nullptr,
     "Fix the budget of a client `save_weights` once it reaches a node at this many seconds "
     "(never fewer than 120, at most 30 days), instead of scaling it with the stage's size. A "
     "save no node answers by its deadline fails with an error"},
    {"checkpoint-gateway-token", "CHECKPOINT_GATEWAY_TOKEN", &A::checkpoint_gateway_token, nullptr,
     "QUORVANE_CHECKPOINT_GATEWAY_TOKEN",
     "Operator secret behind the checkpoint-object gateway's WRITE surface (`PUT`/`DELETE "
     "/objects/*`), which is how a node on another machine stores its shard. Reads stay open — a "
     "shard is sealed under the job's DEK with its URI as associated data, so ciphertext tells a "
     "stranger nothing (same argument as `GET /kernels/{hash}`). Unset ⇒ writes are refused, so "
     "remote nodes can load weights but not checkpoint",
     "**Nothing is configured on the nodes.** This value never leaves the coordinator: each "
     "assignment carries `derive_scoped_token(secret, job_id)` instead, so a node gets a "
     "credential good for its own job and no other, and the gateway verifies it by re-deriving. "
     "The env alias below is this coordinator's own (argv is world-readable through `/proc`, so "
     "prefer it to the flag); a node reads no such variable, and deliberately has no environment "
     "override for a write credential at all.\n\n"
     "Help shows the variable's name, never its live value: printing it would hand the write "
     "secret to anyone who asks this coordinator for its help on the host where it is "
     "configured.",
     kHiddenEnv},
    // State base and durable store.
    {"state-base", "STATE_BASE", &A::state_base, nullptr, nullptr,
     "Filesystem base path for the coordinator's **operational state** — the WAL, auth tables / "
     "API keys / sessions, registry, job-resume, and billing-meter snapshots (#1673). Defaults to "
     "~/.quorvane/state, deliberately **separate** from `--checkpoint-store-base` so reclaiming "
     "checkpoint disk (`rm -rf` on the checkpoint dir) can't destroy auth/billing/WAL state. "
     "`QUORVANE_HOME` relocates both dirs together; this flag overrides only the operational "
     "base. Ignored when `--durable-store-backend s3` routes the tables to a bucket (the local WAL "
     "still uses this base)"},
    {"unguarded-state-base", nullptr, &A::unguarded_state_base, nullptr, nullptr,
     "Run on a state base that cannot be locked (#2838). The coordinator locks `coordinator.lock` "
     "in its state base so a second coordinator on it is refused; when that lock fails for any "
     "reason but another coordinator holding it (a file system without file locking, such as "
     "some FUSE, SMB and network mounts; a missing lock service; an I/O error) it refuses to "
     "start. With this flag it starts anyway, without the guard, and warns: you then run only one "
     "coordinator on that state base yourself. The admin metrics scrape reports it "
     "(`quorvane_state_base_unguarded` 1). It never overrides a lock another coordinator holds"},
    {"runs-store-dir", "RUNS_STORE_DIR", &A::runs_store_dir, nullptr, nullptr,
     "Directory of committed training-run records (RunRecord JSON) to serve on /v1/research/runs "
     "— the dashboard's curve-comparison source"},
    {"durable-store-backend", "DURABLE_STORE_BACKEND", &A::durable_store_backend, "local", nullptr,
     "Backend for the **durable operational store** (#679): `local` (default) or `s3`. `s3` "
     "routes the auth tables / API keys / sessions / registry / job-resume / meter snapshots to "
     "an S3 or Cloudflare R2 bucket so the coordinator host is disposable. The WAL stays local — "
     "now on the operational `state_base` (#1673), NOT the checkpoint base — and the checkpoint "
     "shards stay on `--checkpoint-store-base`. Credentials come from the standard AWS env/role "
     "chain (`AWS_ACCESS_KEY_ID`/`AWS_SECRET_ACCESS_KEY`, profile, or instance role) — never from "
     "a flag"},
    {"durable-store-s3-bucket", "DURABLE_STORE_S3_BUCKET", &A::durable_store_s3_bucket, nullptr,
     nullptr, "S3/R2 bucket for `--durable-store-backend s3` (required when `s3`)"},
    {"durable-store-s3-prefix", "DURABLE_STORE_S3_PREFIX", &A::durable_store_s3_prefix, nullptr,
     nullptr, "Key prefix within the bucket (the `<base>` of the store layout). Optional"},
    {"durable-store-s3-region", "DURABLE_STORE_S3_REGION", &A::durable_store_s3_region, nullptr,
     nullptr,
     "AWS region for the durable store (e.g. `us-east-1`; `auto` for R2). Falls back to the env "
     "chain (`AWS_REGION`) when unset"},
    {"durable-store-s3-endpoint", "DURABLE_STORE_S3_ENDPOINT", &A::durable_store_s3_endpoint,
     nullptr, nullptr,
     "Custom S3 endpoint URL — set for **Cloudflare R2** or **MinIO**; leave unset for AWS S3"},
    {"durable-store-s3-path-style", nullptr, &A::durable_store_s3_path_style, "false", nullptr,
     "Use path-style S3 addressing — required for MinIO and typical R2 setups"},
    // Access and clients.
    {"admin-account", "ADMIN_ACCOUNTS", &A::admin_accounts, nullptr, "QUORVANE_ADMIN_ACCOUNTS",
     "VYRE account carrying the admin role for the §19 observability admin API (AU6, #234). "
     "Repeatable. The admin tier authenticates as a VYRE account via the VEP-413 login → session "
     "path and is admitted only if its account is listed here. Empty ⇒ the admin endpoints are "
     "disabled (503)",
     nullptr, kSplitCommas},
    {"local-admin", nullptr, &A::local_admin, "false", nullptr,
     "Dev/local only: let the dashboard claim a synthetic admin session without wallet login. "
     "Exposes `/v1/auth/local-admin`; never enable on a public coordinator. A browser page claims "
     "it only from `--dashboard-cors-origin` (any other page is refused `403`, #3051); `curl` and "
     "other clients that send no `Origin` are served. Refused unless `--http-bind` is a loopback "
     "address"},
    {"require-api-key", nullptr, &A::require_api_key, nullptr, "QUORVANE_REQUIRE_API_KEY",
     "Require a credential on the inference routes (#2580): a live API key of this coordinator's "
     "own key format or a VEP-413 session bearer, else `401`. Off by default — the routes stay "
     "open for dev and the dashboard playground, though a presented API key is still checked and "
     "metered. A production coordinator turns this on. Also read from `QUORVANE_REQUIRE_API_KEY` "
     "(`1`/`true` on; `0`/`false`/empty off)",
     nullptr, kTruthyEnv},
    {"trusted-proxy", "CIDR", &A::trusted_proxies, nullptr, "QUORVANE_TRUSTED_PROXIES",
     "Read `X-Forwarded-For` from a peer in this range (#3103): a CIDR (e.g. `10.0.0.0/24`) or "
     "one address. Repeatable, or comma-separated in `QUORVANE_TRUSTED_PROXIES`. For a request "
     "from such a peer, the per-client rate limit keys on the rightmost forwarded hop outside "
     "every listed range. Empty (the default): the header is never read and the client is the "
     "TCP peer, so behind a reverse proxy every client shares the proxy's one bucket. List only "
     "proxies that replace or append to the header themselves (e.g. nginx)",
     nullptr, kSplitCommas},
    {"client-rate-limit-burst", "CLIENT_RATE_LIMIT_BURST", &A::client_rate_limit_burst, "20",
     "QUORVANE_CLIENT_RATE_LIMIT_BURST",
     "The per-client rate limit's burst (#3103): the requests one client address (an IPv6 "
     "client's /64) may make at once to `POST /v1/auth/challenge`, `POST /v1/auth/login` and the "
     "research writes, together. A login is two. `0` turns the limit off"},
    {"client-rate-limit-per-min", "CLIENT_RATE_LIMIT_PER_MIN", &A::client_rate_limit_per_min, "10",
     "QUORVANE_CLIENT_RATE_LIMIT_PER_MIN",
     "The per-client rate limit's sustained rate, in requests a minute (#3103; see "
     "`--client-rate-limit-burst`). `0` turns the limit off"},
    {"dashboard-cors-origin", "DASHBOARD_CORS_ORIGIN", &A::dashboard_cors_origin, nullptr, nullptr,
     "Allowed CORS origin for the dashboard (e.g. `http://localhost:3000`)"},
    {"allow-mixed-perf-class", nullptr, &A::allow_mixed_perf_class, "false", nullptr,
     "**Dev/test override:** allow a job's pipeline to span perf classes (§11) — e.g. a "
     "heterogeneous CUDA(5090) + MLX(Apple) split — instead of refusing to co-pipeline mixed "
     "classes. Use to exercise that configuration and measure cross-class networking latency. "
     "NOT for production: the critical path then runs at the slowest stage's speed"},
    // Attestation, upgrades and kernels.
    {"apple-root", "DER_FILE", &A::apple_roots, nullptr, nullptr,
     "Pin a self-provisioned / Apple attestation **root** (a DER cert file) so nodes whose "
     "attestation chains to it verify (§6). Repeat for several. Without this the neutral "
     "coordinator trusts only the embedded placeholder Apple root, so a bring-your-own-root "
     "(`--attestation self-provisioned`) node is rejected. This is the meaningful-attestation "
     "alternative to permissionless self-signed. Mirrors `quorvane serve --apple-root`"},
    {"bless-binary", "HASH[:BACKEND]", &A::bless_binaries, nullptr, nullptr,
     "Bless a node `binary_hash` (sha256 hex of the node executable) so an attested node running "
     "it reaches `Hardware` (§6, A4). Repeat for several. Seeds the set before/without a "
     "governance contract. Append `:BACKEND` (`mlx`|`cuda`|`cpu`) to also pin that hash's "
     "backend, so a bootstrap-blessed node advertising a different backend is refused before the "
     "first governance reconcile (#1292). Mirrors `quorvane serve --bless-binary`"},
    {"min-trust", "LEVEL", &A::min_trust, nullptr, nullptr,
     "Pool admission trust floor (§6): `none` | `self-signed` | `attested-build` | `hardware`. "
     "Default `none` (open). Set `hardware` to admit only genuinely-attested nodes. Mirrors "
     "`quorvane serve --min-trust`"},
    {"require-blessed-stub", nullptr, &A::require_blessed_stub, nullptr, nullptr,
     "Check the build a `stub` attestation names, as a self-provisioned node's is checked: a stub "
     "whose binary hash is not blessed (`--bless-binary`, or on chain) is refused "
     "`UnblessedBinary`. Off by default, so a local coordinator, which blesses no build, still "
     "admits the stub; production turns it on. The stub's hash is unsigned, so this keeps out an "
     "old or self-built node, not one that lies about its build"},
    {"no-app-attest", nullptr, &A::no_app_attest, nullptr, nullptr,
     "Refuse an offer naming Apple App Attest, as when no verifier reads that root (#3750). Off "
     "by default: the coordinator judges the desktop app's proof and admits a released build at "
     "`attested-build`"},
    {"reattestation-enforce", nullptr, &A::reattestation_enforce, nullptr, nullptr,
     "Enforce mid-run re-attestation challenges: missed/failed challenges accrue strikes, suspend "
     "accrual, and re-stripe the node after `--max-strikes`"},
    {"max-strikes", "MAX_STRIKES", &A::max_strikes, "3", nullptr,
     "Consecutive missed/failed re-attestation challenges before downgrade"},
    {"upgrade-target-binary-hash", "UPGRADE_TARGET_BINARY_HASH", &A::upgrade_target_binary_hash,
     nullptr, "QUORVANE_UPGRADE_TARGET_BINARY_HASH",
     "Target blessed binary hash for node auto-upgrade (#852). Admitted nodes whose attested "
     "`binary_hash` differs receive `UpgradeAvailable`; nodes verify and stage artifacts locally "
     "before entering an upgrade drain"},
    {"upgrade-target-mlx-binary-hash", "UPGRADE_TARGET_MLX_BINARY_HASH",
     &A::upgrade_target_mlx_binary_hash, nullptr, "QUORVANE_UPGRADE_TARGET_MLX_BINARY_HASH",
     "Target blessed binary hash for MLX/Apple-Silicon nodes. Overrides "
     "`--upgrade-target-binary-hash` for nodes advertising `Backend::Mlx`"},
    {"upgrade-target-cuda-binary-hash", "UPGRADE_TARGET_CUDA_BINARY_HASH",
     &A::upgrade_target_cuda_binary_hash, nullptr, "QUORVANE_UPGRADE_TARGET_CUDA_BINARY_HASH",
     "Target blessed binary hash for CUDA/NVIDIA nodes. Overrides "
     "`--upgrade-target-binary-hash` for nodes advertising `Backend::Cuda`"},
    {"upgrade-target-cpu-binary-hash", "UPGRADE_TARGET_CPU_BINARY_HASH",
     &A::upgrade_target_cpu_binary_hash, nullptr, "QUORVANE_UPGRADE_TARGET_CPU_BINARY_HASH",
     "Target blessed binary hash for CPU nodes. Overrides `--upgrade-target-binary-hash` for "
     "nodes advertising `Backend::Cpu`"},
    {"upgrade-channel", "UPGRADE_CHANNEL", &A::upgrade_channel, "stable",
     "QUORVANE_UPGRADE_CHANNEL", "Release channel name advertised with `UpgradeAvailable`"},
    {"no-mid-run-fold-in", nullptr, &A::no_mid_run_fold_in, nullptr, nullptr,
     "Disable opportunistic scale-out for autonomous single-stage training jobs. Driven sessions "
     "always keep the client-requested width, with later joins held as spares for failed-member "
     "recovery"},
    {"research-lane", nullptr, &A::research_lane, nullptr, nullptr,
     "Run the next job in the open **research lane** (§9.2): experimental/unblessed kernels on "
     "public data + open weights at lower trust, no re-attest. Dev/ research use; the lane × "
     "trust × ownership × kernel coupling is enforced at assembly. Default off (the "
     "production/blessed lane)"},
    {"kernel-override", "CAPABILITY", &A::kernel_override, nullptr, nullptr,
     "Select a dynamically-loaded kernel for the next job by capability name (§9.2, #1400), "
     "repeatable. The partitioner places the job only on nodes advertising the capability and "
     "stamps the selection onto every assignment; an unknown capability is refused at admission. "
     "Capability-only for now (no artifact pin / params via the CLI); the richer "
     "`(artifact_hash, params)` form arrives with the manifest (#1399)"},
    {"revoke-kernel", "ARTIFACT_HASH", &A::revoke_kernel, nullptr, nullptr,
     "Revoke a dynamic-kernel artifact by content hash (#1404), repeatable. A job override whose "
     "manifest hashes to a revoked value is refused at admission on any lane. The "
     "governance/operator kill-switch for a promoted-then-withdrawn kernel"},
    // Genesis and staking.
    {"genesis-points-only", nullptr, &A::genesis_points_only, nullptr, nullptr,
     "Genesis pre-mainnet founding profile (#759): force staking, slashing, and VYRE settlement "
     "**off** — admit on attestation + reachability + bandwidth alone, run no settler, and never "
     "slash — while keeping the points substrate (contribution ledger + GPU-second/token "
     "metering) on. Asserted at boot, so a stray `vyre` config can't re-enable a payout or slash "
     "during the founding window"},
    {"genesis-backlog", "CHOICE", &A::genesis_backlog, nullptr, nullptr,
     "Close the Genesis period's backlog at this boot, when payouts are on (no "
     "`--genesis-points-only`) and no close is stored yet (on `--vyre-network mainnet`, none taken "
     "on mainnet: a close taken on another network does not carry onto it): what nodes accrued "
     "before is never paid in VYRE (Genesis Points stay that period's reward). Without it such a "
     "coordinator, once anything has accrued, boots with payouts off and says so. Needs "
     "`--genesis-close-confirm` (and `--genesis-close-force` off mainnet). A close is taken at "
     "most once: if one was taken before and its file is lost, this is refused too (restore the "
     "file; on mainnet, from a backup taken after the cutover: never restore a pre-cutover state "
     "snapshot onto a mainnet coordinator). The only value is `close`",
     nullptr, kChoiceClose},
    {"genesis-reclose-dev-stack", nullptr, &A::genesis_reclose_dev_stack, nullptr, nullptr,
     "DEV STACKS ONLY: with `--genesis-backlog close`, close the Genesis period again although an "
     "earlier close is lost (its marker or settled payouts remain), closing the earnings owed "
     "since it too. Refused without `--genesis-backlog close`, and anywhere but a dev chain "
     "(testnet, a loopback RPC or a `.testnet` escrow): production's only way back is restoring "
     "`genesis-close/v1.json` from the state backup"},
    {"genesis-close-confirm", "NETWORK:ESCROW", &A::genesis_close_confirm, nullptr, nullptr,
     "Names the network and escrow `--genesis-backlog close` closes on, as `<network>:<escrow>` "
     "(`--vyre-network` and `--vyre-escrow` as given, e.g. `mainnet:escrow.vyre`). The close is "
     "refused without it or when it names another"},
    {"genesis-close-force", nullptr, &A::genesis_close_force, nullptr, nullptr,
     "With `--genesis-backlog close`, close on a coordinator that is not on `--vyre-network "
     "mainnet` (testnet, or a custom RPC: a rehearsal or staging chain), which is refused without "
     "it: a rehearsal close would end the Genesis period for real"},
    {"allow-unstaked", nullptr, &A::allow_unstaked, nullptr, nullptr,
     "Soft-stake tier: when a stake escrow (D1) is wired, ADMIT a node whose proven operator "
     "account is not staked — flagged `staked = false` (points-only) — instead of hard-refusing "
     "it. Such nodes participate + accrue Genesis Points but get no on-chain payout (settlement "
     "firewall) and are shed first. Default off preserves today's fail-closed refuse. Orthogonal "
     "to `--genesis-points-only`; the on-chain registry gate (E1) still hard-refuses regardless"},
    {"no-auto-register-devices", nullptr, &A::no_auto_register_devices, nullptr, nullptr,
     "Turn OFF automatic on-chain device registration (it is ON by default). With it on, a "
     "joining node whose owner proof verifies has its attested device bound to that account by "
     "this coordinator's signing key, so a provider never needs a human to run "
     "`register_device`. Requires an on-chain registry seam and a signing key holding "
     "`Role::Coordinator`",
     "Turn it off where deregistration matters: every registry view filters on `active`, so the "
     "coordinator cannot tell a never-registered device from a deregistered one, and registering "
     "again re-activates a device — a device removed by governance would rejoin on its next "
     "reconnect."},
    // Serving model.
    {"hf-model-dir", "HF_MODEL_DIR", &A::hf_model_dir, nullptr, nullptr,
     "Serve a local HuggingFace model directory (config.json + *.safetensors + tokenizer.json). "
     "Requires `--checkpoint-store-base`"},
    {"serving-model-dir", "DIR", &A::serving_model_dir, nullptr, nullptr,
     "Serve this dense `qwen3`, `qwen3_5` or `qwen3_5_moe` HuggingFace directory. The coordinator "
     "maps it and never imports it; its deployments serve with its tokenizer. `--hf-model-dir` "
     "stays the training base"},
    {"serving-source-non-mlx-lanes", nullptr, &A::serving_source_non_mlx_lanes, nullptr, nullptr,
     "**Dev/test switch:** let a node that does not run MLX (CPU or CUDA) take a lane of a "
     "deployment of `--serving-model-dir`; such a lane is stamped as f32 shards under the "
     "coordinator's state lock. Without it a deployment of the serving model is served by MLX "
     "nodes only. NOT for production"},
    {"provision-serving-model", nullptr, &A::provision_serving_model, nullptr, nullptr,
     "Provision `--serving-model-dir` and exit, binding nothing: with `--serving-model-repo`, "
     "fetch the model into it first (fetch-only, no import; the commit is recorded), then write "
     "`serving-source.json` beside the weights — every block's chunk digests and their root, and "
     "each tokenizer file's length and digest, which startup then checks the directory against",
     nullptr, kNone, 0, "serving-model-dir"},
    {"serving-model-repo", "REPO[@REV]", &A::serving_model_repo, nullptr, nullptr,
     "The HuggingFace repo `--provision-serving-model` fetches, `<org>/<name>[@<rev>]` (`main` "
     "unless a revision is named), at the commit the revision resolves to, which the manifest "
     "records (#3404); a revision that resolves to no commit is refused before any file is "
     "fetched",
     nullptr, kNone, 0, "provision-serving-model"},
    {"accept-serving-source-root", "ROOT", &A::accept_serving_source_root, nullptr,
     "QUORVANE_ACCEPT_SERVING_SOURCE_ROOT",
     "Serve `--serving-model-dir` although the state base pins another source (#3404), when its "
     "root is this one: the root's 64 hex characters, `root` in its `serving-source.json`. The "
     "first start on a source whose manifest names its commit pins it on the state base "
     "(`serving-source.pin.json`: its repo, commit and root, and its `config.json` and tokenizer "
     "files' digests); every later start refuses a source that differs from the pin, since a new "
     "root makes every node download the model again. With this, a source of this root starts "
     "and its pin replaces the old one; a source of any other root is still refused. A blank "
     "value is unset; another needs `--serving-model-dir`"},
    {"accept-serving-vision-root", "ROOT", &A::accept_serving_vision_root, nullptr,
     "QUORVANE_ACCEPT_SERVING_VISION_ROOT",
     "Serve `--serving-model-dir` although the state base's vision pin names another vision "
     "tower (#3784 MM-3b), when its tower's root is this one: the root's 64 hex characters, "
     "`vision.root` in its `serving-source.json`. The first start on a pinned source whose "
     "manifest records a vision tower pins that root (`serving-source.vision-pin.json`); every "
     "later start refuses a tower of another root. With this, a tower of this root starts and "
     "its pin replaces the old one; a tower of any other root, or a source with none, is still "
     "refused. `--accept-serving-source-root` never moves this pin. A blank value is unset; "
     "another needs `--serving-model-dir`"},
    {"serving-chunk-memory-bytes", "BYTES", &A::serving_chunk_memory_bytes, "2416508928", nullptr,
     "Bytes of sealed serving chunks held in memory at once, over every job (SM-4): each chunk is "
     "sealed whole and held until its node has it, so this bounds the chunks in flight and the "
     "aggregate egress. Default nine full chunks (about 2.4 GB: two lanes at their full per-lane "
     "concurrency, and the one chunk a lane's extra requests leave free); at least one full "
     "chunk (`268500992`), or startup refuses it"},
    {"serving-warmup-stall-secs", "SECS", &A::serving_warmup_stall_secs, "900", nullptr,
     "Seconds a warming replica on the node-built artifact route may go without being served a "
     "chunk byte (or, for a lane reading the public base from its hub, without a progress beat, "
     "#3449) before it is placed again, off its node when that node holds no other slot (#2803 "
     "SM-11b). A delivery that moves at any speed is never reaped. At least 60, or startup "
     "refuses it. Below a model's build time (27B: about 2 min on an M4 Max, about 6.5 min on a "
     "Pro-class Mac) an attempt can be reaped mid-build: it converges through the node's "
     "artifact cache, at the cost of an extra load and a rejoin. It is also how long a node "
     "holding the whole model keeps one of the `--serving-hold-downloads` places with no new "
     "chunk and no chunk delivered whole for the first time, once another node asks (#3487)"},
    {"serving-hold-downloads", "N", &A::serving_hold_downloads, "2", nullptr,
     "The most nodes that download the serving model at Connect from this coordinator at once "
     "(#3450 SM-33b): a further one is answered `chunk_server_busy` until one of them is ready or "
     "stalls past `--serving-warmup-stall-secs` (#3487). A node that reads the model from its "
     "public hub does not count. A download at Connect never queues for the chunk memory budget, "
     "keeps the newcomer reserve free, holds at most half the budget, and gives way to a live "
     "lane. Default 2; at least 1, or startup refuses it (a node of a model off the hub would "
     "never become ready)"},
    {"no-serving-hub", nullptr, &A::no_serving_hub, nullptr, nullptr,
     "Never let nodes read the serving model's public bytes from its public hub (#3449 SM-34b). "
     "Without it, a serving model provisioned with `--serving-model-repo` at a recorded commit is "
     "probed with one anonymous request at startup (to `HF_ENDPOINT`, else Hugging Face, and "
     "again while it cannot be reached); if anyone may read it, nodes read its bytes there, "
     "checked against this coordinator's digests, and fall back to this coordinator per chunk"},
    {"no-image-input", nullptr, &A::no_image_input, nullptr, nullptr,
     "Take no images (#3784): every image request is a `400 image_input_unsupported` (a Gemma-3 "
     "vision model's too), no lane carries the serving model's vision tower and no node fetches "
     "it at Connect. Text is served as before, and the long entries still render each image as "
     "the text `[image omitted]`. The lever to turn images off and keep text"},
    {"serving-warm-hold-secs", "SECS", &A::serving_warm_hold_secs, "600", nullptr,
     "Seconds a deployment waits for a node that already holds its built model (#2803 SM-12). "
     "After a node serving it drains for sleep, a quit or an upgrade, and after a coordinator "
     "restart, its replica goes only to a node that holds the model (the node coming back, or "
     "another) until this passes, then to any node that fits, which downloads it. With one "
     "replica the model is unavailable while it waits. 0 turns the wait off; a node that holds "
     "the model is still preferred"},
    {"adapter-cold-wait-secs", "SECS", &A::adapter_cold_wait_secs, "45", nullptr,
     "Seconds a request for a LoRA that no node holds waits for its load before it is answered "
     "`503 adapter_loading` with `Retry-After: 10` (#3615); the load goes on. 0 answers at once. "
     "At most 50, so a client's minute covers the wait; a larger value is refused at startup",
     nullptr, kNone, 50},
    {"serving-first-token-base-secs", "SECS", &A::serving_first_token_base_secs, "30", nullptr,
     "Seconds a request may wait for its first token before any prompt token is counted (#2803 "
     "SM-9). A request's first-token bound is this plus its prompt, and the prompts queued ahead "
     "of it on its lane, at `--serving-prefill-ms-per-token`. Chosen, equal to the idle used "
     "before; at least 1, at most a day",
     nullptr, kNone, 86400},
    {"serving-prefill-ms-per-token", "MS", &A::serving_prefill_ms_per_token, "56", nullptr,
     "Milliseconds of prefill one prompt token adds to a request's first-token bound (#2803 "
     "SM-9). The default is the 27B measured on an M4 Max, scaled to the slowest supported Mac "
     "(the 150 GB/s class) with a margin of 2; raise it for a slower class. 1 to 60,000",
     nullptr, kNone, 60000},
    {"serving-decode-ms-per-token", "MS", &A::serving_decode_ms_per_token, "611", nullptr,
     "Milliseconds one requested output token adds to a request's deadline (#2803 SM-9). The "
     "default is the 27B's measured inter-token time, scaled the same way. 1 to 60,000",
     nullptr, kNone, 60000},
    {"serving-stream-idle-secs", "SECS", &A::serving_stream_idle_secs, nullptr, nullptr,
     "Seconds a stream may go between two tokens once its first has come (#2803 SM-9). Unset: "
     "derived, one 512-token prefill chunk plus one decode step at the two rates, rounded up (30 "
     "s at the defaults). A value below that chunk is refused at startup; at most a day",
     nullptr, kNone, 86400},
    {"infer-from-checkpoint", "INFER_FROM_CHECKPOINT", &A::infer_from_checkpoint, nullptr, nullptr,
     "Serve deployments from a trained `vyre://<job>/weights/<name>` checkpoint. The "
     "deployment's requested model name supplies the architecture preset; the checkpoint "
     "supplies weights. When the serving `--num-stages` differs from the training manifest, the "
     "coordinator reassembles and re-stripes the shards"},
    {"serve-artifact", nullptr, &A::serve_artifact, nullptr, nullptr,
     "Serve HF weights as one **plaintext mmap artifact** (#1459) instead of per-stage encrypted "
     "shards — nodes mmap it and serve quant experts zero-copy. Weights are plaintext at rest, so "
     "use only for a **trusted** deployment (local / trusted datacenter). Requires "
     "`--checkpoint-store-base` and `--trusted-local-plaintext`"},
    {"trusted-local-plaintext", nullptr, &A::trusted_local_plaintext, nullptr, nullptr,
     "**Trusted-local plaintext serving** (#2806): the nodes this coordinator serves share its "
     "filesystem and may load plaintext weights. Required by `--serve-artifact`; only with it "
     "does an assignment declare a plaintext artifact, and each node must also opt in on its own "
     "side (`quorvane node run --trusted-local-plaintext`)"},
    {"expert-quant-bits", "2|off", &A::expert_quant_bits, nullptr, nullptr,
     "DeepSeek-V4 routed-expert quantization for the `--hf-model-dir` import: `2` — ds4 2-bit "
     "experts, what fits V4-Flash in 128 GB — or `off` (dense). Unset ⇒ "
     "`QUORVANE_V4_EXPERT_QUANT_BITS`, else `2`. The same knob and default as `quorvane "
     "prepare-weights` and `quorvane serve`, so an artifact built by either is reused here. "
     "Ignored — and not part of the artifact key — for models without V4 routed experts",
     nullptr, kExpertQuant},
    {"hf-serve-streamed", nullptr, &A::hf_serve_streamed, nullptr, nullptr,
     "**Streamed node-side HF serving** (#1598): the coordinator resolves the arch from "
     "`--hf-model-dir`'s `config.json` only and each node stream-loads + on-device quantizes the "
     "checkpoint itself (at each deployment's precision; the model default: int4, or bf16 with "
     "int4 experts for an MoE) — how a 35B-class MoE serves on a 32 GB Apple Silicon machine. "
     "Solo (`P = 1`) hybrid models on MLX nodes, local/trusted meshes only (nodes read the same "
     "path)"},
    {"hf-draft-dir", "DIR", &A::hf_draft_dir, nullptr, nullptr,
     "The **DFlash2 draft** directory the node loads beside a `--hf-serve-streamed` Qwen3.8 "
     "Dynamic-V3 `--hf-model-dir` (the resident engine). The coordinator only sizes it — its "
     "stored bytes join that stage's placement budget — so it must name the same draft the node "
     "loads (`QUORVANE_QWEN38_DFLASH2_DRAFT` on the node): a node that loads a draft the "
     "coordinator was not told about runs over its stamped budget. Ignored for every other "
     "model"},
    // Ownership, custody and funding.
    {"owner-mode", "OWNER_MODE", &A::owner_mode, "submitter", nullptr,
     "Ownership/custody mode for the next job: `submitter` or `protocol`"},
    {"protocol-custody", "PROTOCOL_CUSTODY", &A::protocol_custody, "local",
     "QUORVANE_PROTOCOL_CUSTODY",
     "Protocol-owned DEK custody backend: `local` for tests/dev or `dstack-cdk` for live "
     "VYRE-MPC/dstack confidential key derivation"},
    {"protocol-custody-mpc-contract", "PROTOCOL_CUSTODY_MPC_CONTRACT",
     &A::protocol_custody_mpc_contract, nullptr, "QUORVANE_PROTOCOL_CUSTODY_MPC_CONTRACT",
     "MPC signer/KMS contract namespace for `--protocol-custody dstack-cdk`. Defaults from "
     "`--vyre-network` (`v1.signer-prod.testnet` on testnet, `v1.signer` on mainnet)"},
    {"protocol-custody-path-prefix", "PROTOCOL_CUSTODY_PATH_PREFIX",
     &A::protocol_custody_path_prefix, "quorvane/protocol-custody",
     "QUORVANE_PROTOCOL_CUSTODY_PATH_PREFIX", "dstack key path prefix for protocol-owned DEKs"},
    {"protocol-custody-dstack-endpoint", "PROTOCOL_CUSTODY_DSTACK_ENDPOINT",
     &A::protocol_custody_dstack_endpoint, nullptr, "QUORVANE_PROTOCOL_CUSTODY_DSTACK_ENDPOINT",
     "Optional dstack endpoint override (HTTP simulator URL or unix socket path)"},
    {"protocol-custody-purpose", "PROTOCOL_CUSTODY_PURPOSE", &A::protocol_custody_purpose,
     "threshold-dek", "QUORVANE_PROTOCOL_CUSTODY_PURPOSE",
     "dstack `GetKey` purpose for protocol-owned DEK custody"},
    {"funding-source", "FUNDING_SOURCE", &A::funding_source, "self-prepay", nullptr,
     "Funding source: `self-prepay`, `third-party-sponsor`, or `protocol-sponsored`"},
    {"beneficiary", "BENEFICIARY", &A::beneficiary, nullptr, nullptr,
     "Model beneficiary for submitter-owned jobs"},
    // Chain and app links.
    {"vyre-network", "VYRE_NETWORK", &A::vyre_network, nullptr, nullptr,
     "VYRE network for settlement (`testnet`/`mainnet`, or a full RPC URL)"},
    {"vyre-rpc-url", "VYRE_RPC_URL", &A::vyre_rpc_url, nullptr, "QUORVANE_VYRE_RPC_URL",
     "The VYRE JSON-RPC endpoint the coordinator reads and writes the chain through, in place of "
     "the one `--vyre-network` names (#3805): a provider whose limits a production coordinator "
     "fits, where the network's public endpoint rate-limits anonymous reads. The network keeps "
     "its name (`testnet`, `mainnet`), so what keys off the name — the mainnet gates, the MPC "
     "signer and the `<network>:<escrow>` that `--genesis-close-confirm` names — stays put when "
     "the provider changes. Needs `--vyre-network`",
     "`GET /v1/chain` keeps serving the public endpoint `--vyre-network` names, never this one. "
     "A provider's key belongs in `QUORVANE_VYRE_RPC_API_KEY`, never in the URL.\n\n"
     "Also read from `QUORVANE_VYRE_RPC_URL`; an empty or blank value counts as unset, as "
     "`QUORVANE_VYRE_GOVERNANCE` does."},
    {"vyre-rpc-api-key", "VYRE_RPC_API_KEY", &A::vyre_rpc_api_key, nullptr,
     "QUORVANE_VYRE_RPC_API_KEY",
     "The RPC provider's API key (#3805), sent as `Authorization: Bearer <key>` on every request "
     "the coordinator makes to the VYRE RPC, and nowhere else. Never logged; help shows "
     "`QUORVANE_VYRE_RPC_API_KEY` by name and never its value, as for "
     "`--checkpoint-gateway-token`, and the key belongs in that variable rather than on the "
     "command line, which is world-readable through `/proc`. An empty or blank value sends none. "
     "Needs `--vyre-rpc-url`, the endpoint the key is for: it is never sent to the one "
     "`--vyre-network` names. Refused with an `http://` endpoint that is not loopback, where it "
     "would travel in clear",
     nullptr, kHiddenEnv},
    {"vyre-account", "VYRE_ACCOUNT", &A::vyre_account, nullptr, nullptr,
     "Coordinator VYRE account — the escrow release authority"},
    {"vyre-escrow", "VYRE_ESCROW", &A::vyre_escrow, nullptr, nullptr,
     "Deployed escrow contract account"},
    {"vyre-signer-key-file", "VYRE_SIGNER_KEY_FILE", &A::vyre_signer_key_file, nullptr,
     "QUORVANE_VYRE_SIGNER_KEY_FILE",
     "Path to the coordinator's VYRE access-key JSON, in the `vyre-credentials` shape "
     "(`{\"account_id\", \"public_key\", \"private_key\"}`) that `vyre account export-account` and "
     "`vyre login` write. Without it every contract write stays `NoSigner` and the settler rolls "
     "each round forward — i.e. **nothing is ever paid on chain**",
     "A path is taken rather than the key itself, and help shows `QUORVANE_VYRE_SIGNER_KEY_FILE` "
     "by name only: command lines are world-readable, and a help that echoed the value would "
     "hand the key over.\n\n"
     "A function-call access key scoped to the escrow contract is enough, and preferable: none of "
     "the contract methods the coordinator calls takes a deposit, and a scoped key cannot move "
     "the account's own balance.",
     kHiddenEnv},
    {"settlement-epoch-secs", "SETTLEMENT_EPOCH_SECS", &A::settlement_epoch_secs, "43200", nullptr,
     "Auto-settlement cadence (seconds). Default ~12h VYRE epoch"},
    {"vyre-micro-usd-per-vyre", "VYRE_MICRO_USD_PER_VYRE", &A::vyre_micro_usd_per_vyre, "5000000",
     nullptr,
     "USD→VYRE rate (micro-USD per VYRE) at settlement. Used as the **seed** for the live-rate "
     "cache and the fail-safe fallback. Default $5/VYRE"},
    {"vyre-intents-contract", "VYRE_INTENTS_CONTRACT", &A::vyre_intents_contract, nullptr, nullptr,
     "Deployed VYRE Intents contract for the live cross-asset FX quote at settlement (MC3, #239). "
     "When set, settlement reads the **live** VYRE/USD rate (cache + roll-forward); unset ⇒ the "
     "fixed `--vyre-micro-usd-per-vyre` rate is used"},
    {"vyre-governance", "VYRE_GOVERNANCE", &A::vyre_governance, nullptr, "QUORVANE_VYRE_GOVERNANCE",
     "Deployed governance contract exposing the on-chain blessed-kernel set (§9.2, A4 #286). When "
     "set, the coordinator reconciles its blessed-kernel cache from chain (`RpcGovernance`) on "
     "boot + each governance tick, so a kernel promotion persists on-chain and survives a "
     "restart; unset ⇒ no on-chain governance source (the in-memory/injected set stands). "
     "Requires `--vyre-network`/`--vyre-account`/ `--vyre-escrow` (the shared RPC endpoint)",
     "Also read from `QUORVANE_VYRE_GOVERNANCE`, which a deployment's compose file passes with an "
     "empty default: an **empty or blank value counts as unset** (see "
     "`VyreSettlementCfg::governance`), so adding this setting can never stop a running "
     "coordinator's deployment."},
    {"app-link-audience", "APP_LINK_AUDIENCE", &A::app_link_audience, nullptr,
     "QUORVANE_APP_LINK_AUDIENCE",
     "The app-link audience (#3617, C22): the public name a wallet's approval of a desktop app's "
     "link names, `quorvane.net` in production. Unset, links are off: the link routes answer "
     "`404` and no recorded link is honoured",
     "Also read from `QUORVANE_APP_LINK_AUDIENCE`, which the compose file passes with an empty "
     "default: an **empty or blank value counts as unset**, as `QUORVANE_VYRE_GOVERNANCE` does, "
     "so an `.env` that predates it starts the coordinator with links off (P2-B1)."},
    {"app-link-max-live", "APP_LINK_MAX_LIVE", &A::app_link_max_live, "10000", nullptr,
     "The most live app links the coordinator holds; past it a new link is refused, never one "
     "evicted (#3617)"},
}};

bool is_flag(const OptionSpec& o) { return std::holds_alternative<bool A::*>(o.target); }
bool is_list(const OptionSpec& o) {
  return std::holds_alternative<std::vector<std::string> A::*>(o.target);
}

// The help paragraph of an option followed by its environment variable and
// default; the long form adds the option's further paragraphs and puts those
// two on a paragraph of their own.
std::string describe(const OptionSpec& o, const std::optional<std::string>& env_value,
                     bool long_form) {
  std::string values;
  const auto add = [&values](const std::string& v) { values += (values.empty() ? "" : " ") + v; };
  if (o.env != nullptr) {
    add(env_value && !(o.traits & kHiddenEnv) ? fmt::format("[env: {}={}]", o.env, *env_value)
                                              : fmt::format("[env: {}]", o.env));
  }
  if (o.default_text != nullptr) add(fmt::format("[default: {}]", o.default_text));
  if (o.traits & kChoiceClose) add("[possible values: close]");
  if (long_form && o.long_help != nullptr) {
    std::string text = std::string(o.help) + ".\n\n" + o.long_help;
    if (!values.empty()) text += "\n\n" + values;
    return text;
  }
  return values.empty() ? std::string(o.help) : std::string(o.help) + " " + values;
}

}  // namespace

struct ParsedCoordinatorOptions::Impl {
  std::array<std::vector<std::string>, kTable.size()> texts;
  std::array<bool, kTable.size()> flags{};
  std::array<std::optional<std::string>, kTable.size()> env;
  std::array<CLI::Option*, kTable.size()> options{};
};

ParsedCoordinatorOptions::ParsedCoordinatorOptions(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
ParsedCoordinatorOptions::~ParsedCoordinatorOptions() = default;

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

size_t coordinator_option_count() { return kTable.size(); }
std::string_view coordinator_option_name(size_t i) { return kTable.at(i).name; }

std::unique_ptr<ParsedCoordinatorOptions> declare_coordinator_options(CLI::App& verb,
                                                                      const EnvLookup& env) {
  auto impl = std::make_unique<ParsedCoordinatorOptions::Impl>();
  for (size_t i = 0; i < kTable.size(); ++i) {
    const OptionSpec& o = kTable[i];
    if (o.env != nullptr) impl->env[i] = env(o.env);
    const std::string name = std::string("--") + o.name;
    const std::string desc = describe(o, impl->env[i], false);
    CLI::Option* opt = nullptr;
    if (is_flag(o)) {
      opt = verb.add_flag(name, impl->flags[i], desc)
                ->disable_flag_override()
                ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    } else {
      opt = verb.add_option(name, impl->texts[i], desc)->type_name(o.value_name)->expected(1);
      if (is_list(o)) {
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
      } else {
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      }
    }
    opt->group("CoordinatorArgs");
    impl->options[i] = opt;
  }
  return std::make_unique<ParsedCoordinatorOptions>(std::move(impl));
}

void use_long_help(ParsedCoordinatorOptions& options) {
  auto& impl = options.impl();
  for (size_t i = 0; i < kTable.size(); ++i) {
    impl.options[i]->description(describe(kTable[i], impl.env[i], true));
  }
}

namespace {

bool falsy(std::string_view v) {
  std::string low;
  for (char c : v) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low.empty() || low == "n" || low == "no" || low == "f" || low == "false" || low == "off" ||
         low == "0";
}

// Parses `text` into the field `target` of `args`; the reason when it fails.
std::optional<std::string> assign(const OptionSpec& o, const std::string& text, A& args) {
  if (!text_form::valid_utf8(text)) return std::string("invalid UTF-8 was detected");
  auto unsigned_value = [&](uint64_t max) -> std::expected<uint64_t, std::string> {
    auto v = text_form::parse_decimal_u64(text);
    if (!v) return std::unexpected(v.error());
    if (*v > max) return std::unexpected(fmt::format("{} is not in 0..={}", *v, max));
    return *v;
  };
  return std::visit(
      [&](auto member) -> std::optional<std::string> {
        using M = std::remove_reference_t<decltype(args.*member)>;
        if constexpr (std::is_same_v<M, std::string>) {
          args.*member = text;
        } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
          if (o.traits & kChoiceClose) {
            if (text != "close") return std::string("[possible values: close]");
            args.*member = text;
          } else if (o.traits & kExpertQuant) {
            const std::string_view t = text_form::trim(text);
            std::string low;
            for (char c : t) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (low == "off") {
              args.*member = "off";
            } else if (t == "2") {
              args.*member = "2";
            } else {
              return fmt::format("expected `2` or `off` (got {})", text_form::quoted(text));
            }
          } else {
            args.*member = text;
          }
        } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
          if (o.traits & kSplitCommas) {
            size_t start = 0;
            while (true) {
              const size_t comma = text.find(',', start);
              (args.*member).push_back(text.substr(start, comma - start));
              if (comma == std::string::npos) break;
              start = comma + 1;
            }
          } else {
            (args.*member).push_back(text);
          }
        } else if constexpr (std::is_same_v<M, uint32_t>) {
          auto v = unsigned_value(o.max ? o.max : std::numeric_limits<uint32_t>::max());
          if (!v) return v.error();
          args.*member = static_cast<uint32_t>(*v);
        } else if constexpr (std::is_same_v<M, uint64_t>) {
          auto v = unsigned_value(o.max ? o.max : std::numeric_limits<uint64_t>::max());
          if (!v) return v.error();
          args.*member = *v;
        } else if constexpr (std::is_same_v<M, std::optional<uint64_t>>) {
          auto v = unsigned_value(o.max ? o.max : std::numeric_limits<uint64_t>::max());
          if (!v) return v.error();
          args.*member = *v;
        } else if constexpr (std::is_same_v<M, float>) {
          auto v = text_form::parse_float_literal(text);
          if (!v) return v.error();
          args.*member = text_form::to_f32(*v);
        } else if constexpr (std::is_same_v<M, std::optional<double>>) {
          auto v = text_form::parse_float_literal(text);
          if (!v) return v.error();
          args.*member = *v;
        } else if constexpr (std::is_same_v<M, U128>) {
          auto v = text_form::parse_decimal_u128(text);
          if (!v) return v.error();
          args.*member = *v;
        } else if constexpr (std::is_same_v<M, bool>) {
          args.*member = !falsy(text);  // a flag read from the environment
        }
        return std::nullopt;
      },
      o.target);
}

std::string shown_name(const OptionSpec& o) {
  return o.value_name == nullptr ? fmt::format("--{}", o.name)
                                 : fmt::format("--{} <{}>", o.name, o.value_name);
}

}  // namespace

std::expected<CoordinatorArgs, std::string> coordinator_args_from_parsed(
    const ParsedCoordinatorOptions& options) {
  const auto& impl = options.impl();
  CoordinatorArgs args;
  std::array<bool, kTable.size()> present{};
  for (size_t i = 0; i < kTable.size(); ++i) {
    const OptionSpec& o = kTable[i];
    if (is_flag(o)) {
      present[i] = impl.flags[i];
      if (impl.flags[i]) {
        args.*std::get<bool A::*>(o.target) = true;
      } else if (impl.env[i] && (o.traits & kTruthyEnv)) {
        args.*std::get<bool A::*>(o.target) = !falsy(*impl.env[i]);
        present[i] = args.*std::get<bool A::*>(o.target);
      }
      continue;
    }
    std::vector<std::string> texts = impl.texts[i];
    if (texts.empty() && impl.env[i]) texts.push_back(*impl.env[i]);
    present[i] = !texts.empty();
    if (texts.empty() && o.default_text != nullptr) texts.push_back(o.default_text);
    for (const std::string& text : texts) {
      if (auto why = assign(o, text, args)) {
        const bool secret = (o.traits & kHiddenEnv) != 0;
        return std::unexpected(fmt::format("invalid value '{}' for '{}': {}",
                                           secret ? "<redacted>" : text, shown_name(o), *why));
      }
    }
  }
  for (size_t i = 0; i < kTable.size(); ++i) {
    const OptionSpec& o = kTable[i];
    if (o.needs == nullptr || !present[i]) continue;
    for (size_t j = 0; j < kTable.size(); ++j) {
      if (std::string_view(kTable[j].name) == o.needs && !present[j]) {
        return std::unexpected(fmt::format(
            "the following required arguments were not provided:\n  {}", shown_name(kTable[j])));
      }
    }
  }
  return args;
}

}  // namespace quorvane::coordinator
