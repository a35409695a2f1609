#!/usr/bin/env bash
# Sets up the machine, builds the release programs and runs the main job.
# Arguments are passed to `quorvane`; with none it shows its help.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target quorvane
if [[ $# -eq 0 ]]; then
  set -- --help
fi
exec build/apps/quorvane/quorvane "$@"
