#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, asking apt only when something
# is missing (so nothing asks for root once everything is there):
#   run    building and running: the compiler and CMake, Python for the build's
#          web step, node/npm for the page's pinned packages, curl for the
#          outside services
#   test   run, plus GoogleTest, headless Chromium with the screenshot fonts,
#          the oracles (GDAL, PROJ, shapely, SciPy, lxml, ephem, xmllint,
#          zip tools, openssl, rsvg-convert) and unicode-data for the check
#          of the Unicode tables
#   bench  run, plus Google Benchmark, zlib and RapidJSON as yardsticks and
#          headless Chromium for the page benchmark
#   fuzz   CMake and clang 16 with its sanitizer runtime
#   unicode  Debian's Python and unicode-data, which tools/gen_unicode_tables.py reads
# Any other arguments are package names, installed as they are.
set -euo pipefail

run=(cmake g++ make python3 curl)
test=(libgtest-dev libgmock-dev
      python3-shapely python3-scipy python3-lxml python3-ephem libxml2-utils
      gdal-bin proj-bin openssl unzip zip libarchive-tools librsvg2-bin
      chromium-headless-shell fonts-noto-color-emoji fonts-symbola fonts-droid-fallback unicode-data)
bench=(libbenchmark-dev zlib1g-dev rapidjson-dev chromium-headless-shell)
fuzz=(cmake make clang-16 libclang-rt-16-dev llvm-16)
unicode=(python3 unicode-data)

purpose=${1:-run}
needs_npm=true
case "$purpose" in
  run) pkgs=("${run[@]}") ;;
  test) pkgs=("${run[@]}" "${test[@]}") ;;
  bench) pkgs=("${run[@]}" "${bench[@]}") ;;
  fuzz) pkgs=("${fuzz[@]}"); needs_npm=false ;;
  unicode) pkgs=("${unicode[@]}"); needs_npm=false ;;
  *) pkgs=("$@"); needs_npm=false ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# A node from elsewhere (nvm, a tarball) will do as well as Debian's.
$needs_npm && ! command -v npm >/dev/null 2>&1 && missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]} - run 'make' as root or install them with apt-get." >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
