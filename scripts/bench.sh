#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them all (or those whose
# names match the first argument, e.g. scripts/bench.sh wire).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)"
for b in $(find build-bench -type f -name 'bench_*' -perm -u+x | sort); do
  [[ -n "${1:-}" && "$b" != *"$1"* ]] && continue
  echo "== $b"
  "$b" --benchmark_min_time=0.2
done
