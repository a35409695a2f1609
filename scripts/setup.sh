#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# and points the build at ccache. Safe to run again: when everything is already
# present it returns in well under a second.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git time
  clang-14 libclang-rt-14-dev
  libboost1.81-dev libboost-program-options1.81-dev
  libssl-dev openssl libsodium-dev
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libnghttp2-dev
  libonig-dev libopenblas-dev libtbb-dev libarchive-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  librust-blake3-dev b3sum
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  python3 python3-websockets python3-torch
  hyperfine fio
  nginx
  libsystemd-dev dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The local S3-compatible server the store tests run (npm s3rver, pinned).
s3rver_dir="$(cd "$(dirname "$0")" && pwd)/s3rver"
if command -v npm >/dev/null && [[ ! -x $s3rver_dir/node_modules/.bin/s3rver ]]; then
  if ! (cd "$s3rver_dir" && npm ci --no-audit --no-fund --silent); then
    echo "setup: installing s3rver with npm failed" >&2
    exit 1
  fi
fi

# ccache: a generous cache so repeated clean builds stay quick (several
# build configurations share it).
if command -v ccache >/dev/null; then
  ccache --max-size=20G >/dev/null 2>&1 || true
fi
