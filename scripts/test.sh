#!/usr/bin/env bash
# Sets up the machine, builds everything with sanitizers and runs every test:
# the unit and multi-process tests under CTest, then each fuzz target for a
# short, bounded time. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

scripts/setup.sh

# Unit and integration tests: ASan + UBSan, warnings as errors.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_WERROR=ON -DQV_SANITIZE=ON -DQV_BENCH=ON >/dev/null
cmake --build build-test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test -j "$jobs" --output-on-failure --timeout 600

# Fuzz targets: a short run each, in parallel, from the checked-in seeds.
# A fixed seed and run count make the run repeatable: what passes here passes
# in CI. Longer exploratory runs: QV_FUZZ_RUNS=0 QV_FUZZ_SECONDS=600.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_all
fuzz_seconds=${QV_FUZZ_SECONDS:-60}
fuzz_runs=${QV_FUZZ_RUNS:-100000}
fuzz_limits=(-max_total_time="$fuzz_seconds")
[[ $fuzz_runs -gt 0 ]] && fuzz_limits+=(-seed=1 -runs="$fuzz_runs")
mapfile -t targets < <(find build-fuzz/src -type f -name 'fuzz_*' -perm -u+x | sort)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  mkdir -p "$work/$name"
  seeds=()
  [[ -d "$root/fuzz/seeds/$name" ]] && seeds=("$root/fuzz/seeds/$name")
  (cd "$work/$name" && "$root/$t" "${fuzz_limits[@]}" -rss_limit_mb=2048 \
      -timeout=10 "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1) &
  pids+=("$!:$name")
done
fuzz_failed=0
fuzz_passed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then
    fuzz_passed=$((fuzz_passed + 1))
    echo "fuzz $name: $(grep -Eo 'Done [0-9]+ runs' "$work/$name.log" || true)"
  else
    fuzz_failed=$((fuzz_failed + 1))
    echo "fuzz $name FAILED:"
    tail -40 "$work/$name.log"
  fi
done
echo "fuzz: ${fuzz_passed} passed, ${fuzz_failed} failed"
[[ $fuzz_failed -eq 0 ]]
