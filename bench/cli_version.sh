#!/usr/bin/env bash
# Start-up cost of the program: `quorvane --version` should take well under
# 10 ms (it builds the whole command table before answering).
#   bench/cli_version.sh [path/to/quorvane] [extra hyperfine options]
set -euo pipefail
bin="${1:-build-bench/apps/quorvane/quorvane}"
shift || true
# Options meant for Google Benchmark binaries (scripts/bench.sh) are ignored.
args=()
for a in "$@"; do [[ "$a" == --benchmark_* ]] || args+=("$a"); done
exec hyperfine --warmup 20 --min-runs 200 --shell=none "${args[@]}" "$bin --version"
