#!/usr/bin/env bash
# The slow-unit report of a build tree: the 20 translation units that took
# longest, with their CPU time and peak compiler memory, and the totals.
#
#   scripts/build-report.sh [build-dir] [count]     # default build-test, 20
#
# Reads .ninja_log (wall time of each step of the last build of each output)
# and the <object>.time files that scripts/compile-launcher writes (CPU
# seconds and peak resident memory of the compiler). A unit served by ccache
# shows the cost of the hit, not of a compile.
set -euo pipefail
dir=${1:-build-test}
count=${2:-20}
log=$dir/.ninja_log
[[ -f $log ]] || { echo "build-report: no $log (build first)" >&2; exit 1; }
# Last entry of each output: start end mtime output hash (milliseconds).
awk -v dir="$dir" -v count="$count" '
  BEGIN { FS = "\t" }
  /^#/ { next }
  { wall[$4] = ($2 - $1) / 1000.0 }
  END {
    n = 0
    for (o in wall) {
      if (o !~ /\.o$/) continue
      cpu = wall[o]; rss = 0; have = 0
      f = dir "/" o ".time"
      if ((getline line < f) > 0) {
        split(line, t, " ")
        cpu = t[2] + t[3]; rss = t[4] / 1048576.0; have = 1
      }
      close(f)
      n++
      units[n] = o; ucpu[n] = cpu; uwall[n] = wall[o]; urss[n] = rss
      total_cpu += cpu; total_wall += wall[o]; timed += have
      if (rss > max_rss) { max_rss = rss; max_rss_unit = o }
    }
    # Sort by CPU (wall where no .time file exists), largest first.
    for (i = 1; i <= n; i++) idx[i] = i
    for (i = 2; i <= n; i++) {
      v = idx[i]; j = i - 1
      while (j >= 1 && ucpu[idx[j]] < ucpu[v]) { idx[j + 1] = idx[j]; j-- }
      idx[j + 1] = v
    }
    printf "%8s %8s %8s  %s\n", "cpu s", "wall s", "peak GB", "unit"
    for (i = 1; i <= n && i <= count; i++) {
      k = idx[i]
      u = units[k]; sub(/CMakeFiles\//, "", u)
      printf "%8.1f %8.1f %8.2f  %s\n", ucpu[k], uwall[k], urss[k], u
    }
    printf "units: %d (%d with CPU and memory figures)\n", n, timed
    printf "total compile CPU: %.1f min (sum of unit wall times: %.1f min)\n", total_cpu / 60, total_wall / 60
    if (timed > 0) printf "largest compiler peak memory: %.2f GB (%s)\n", max_rss, max_rss_unit
  }' "$log"
