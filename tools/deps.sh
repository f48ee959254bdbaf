#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the oracles need (or
# the packages named as arguments), asking apt only when something is missing.
set -euo pipefail
# The benchmarks' libraries (Google Benchmark, zlib, RapidJSON) come with `make bench`.
pkgs=(cmake g++ make libgtest-dev libgmock-dev
      python3 python3-shapely python3-scipy python3-lxml python3-ephem libxml2-utils
      gdal-bin proj-bin curl openssl unzip zip libarchive-tools wrk unicode-data
      chromium-headless-shell librsvg2-bin fonts-noto-color-emoji fonts-symbola fonts-droid-fallback)
[ $# -gt 0 ] && pkgs=("$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ $# -gt 0 ] || command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]} - run 'make' as root or install them with apt-get." >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
