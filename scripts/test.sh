#!/usr/bin/env bash
# Sets up the machine, builds everything once with sanitizers and fuzzing
# instrumentation and runs every test: the unit and multi-process tests under
# CTest, then each fuzz target for a short, bounded time, then a check that
# fuzzing still finds a planted bug. Exits non-zero on the first failure.
# Ends with one line of phase times and the ccache hit rate of this run.
#
# QV_JOBS=N caps the build's parallelism (default: from cores and memory).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

phase_line=""
phase_start=$SECONDS
run_start=$SECONDS
end_phase() {
  phase_line+="$1 $((SECONDS - phase_start))s, "
  phase_start=$SECONDS
}

scripts/setup.sh
end_phase setup

# Parallelism: one job per core, but no more than the memory available now
# carries at about 2.5 GB per compile. The coroutine-heavy node and
# coordinator units peak at 2-3.3 GB under the sanitizers and Ninja tends to
# schedule them together; at 1.5 GB per job a cold build on 16 cores and
# 24 GB ran out of memory. Heavy units and links also have their own Ninja
# pools (cmake/Quorvane.cmake).
cores=$(nproc)
avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
mem_jobs=$((avail_kb / (2560 * 1024)))
jobs=$((cores < mem_jobs ? cores : mem_jobs))
((jobs >= 1)) || jobs=1
[[ -n ${QV_JOBS:-} ]] && jobs=$QV_JOBS
echo "test: $jobs jobs ($cores cores, $((avail_kb / 1024)) MB available)"

# ccache: paths relative to this checkout and no working directory in the
# hash, so a clone in another folder hits what this one built (the compiler
# launcher sets the same; see scripts/compile-launcher).
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
ccache_counts() {
  ccache --print-stats 2>/dev/null |
    awk '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 }
         $1 == "cache_miss" { m += $2 } END { print h + 0, m + 0 }'
}
read -r hits0 misses0 < <(ccache_counts)

# One build: ASan + UBSan, warnings as errors, and the coverage hooks the
# fuzz targets need; the tests link the same libraries.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_WERROR=ON -DQV_SANITIZE=ON -DQV_FUZZ=ON -DQV_BENCH=ON >/dev/null
end_phase configure
cmake --build build-test -j "$jobs"
end_phase build

read -r hits1 misses1 < <(ccache_counts)
hits=$((hits1 - hits0))
misses=$((misses1 - misses0))
if ((hits + misses > 0)); then
  hit_rate="$((100 * hits / (hits + misses)))% ($hits hits, $misses misses)"
else
  hit_rate="n/a"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test -j "$jobs" --output-on-failure --timeout 600
end_phase "unit tests"

# Fuzz targets: a short run each, in parallel, from the checked-in seeds.
# A fixed seed and run count make the run repeatable: what passes here passes
# in CI. Longer exploratory runs: QV_FUZZ_RUNS=0 QV_FUZZ_SECONDS=600.
fuzz_seconds=${QV_FUZZ_SECONDS:-60}
fuzz_runs=${QV_FUZZ_RUNS:-100000}
fuzz_limits=(-max_total_time="$fuzz_seconds")
[[ $fuzz_runs -gt 0 ]] && fuzz_limits+=(-seed=1 -runs="$fuzz_runs")
mapfile -t targets < <(find build-test/src -type f -name 'fuzz_*' -perm -u+x | sort)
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
# Guidance: the planted bug must be found from an empty corpus.
mkdir -p "$work/guidance"
(cd "$work/guidance" && "$root/build-test/fuzz/fuzz_guidance_check" -seed=1 -runs=2000000 \
    -max_total_time=120 "$work/guidance" >"$work/guidance.log" 2>&1) &
guidance_pid=$!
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
if ! wait "$guidance_pid" && grep -q 'planted bug reached' "$work/guidance.log"; then
  fuzz_passed=$((fuzz_passed + 1))
  echo "fuzz guidance: planted bug found after $(grep -Eo '^#[0-9]+' "$work/guidance.log" | tail -1 | tr -d '#') runs"
else
  fuzz_failed=$((fuzz_failed + 1))
  echo "fuzz guidance FAILED: the planted bug was not found; coverage does not reach libFuzzer"
  tail -20 "$work/guidance.log"
fi
end_phase fuzz
echo "fuzz: ${fuzz_passed} passed, ${fuzz_failed} failed"
echo "phases: ${phase_line}total $((SECONDS - run_start))s; ccache hit rate ${hit_rate}"
[[ $fuzz_failed -eq 0 ]]
