#!/usr/bin/env bash
# Rasterises the logo static/favicon.svg into the web-app manifest's two PNG
# icons. The PNGs are committed, so the build needs no rasteriser; run this
# (make icons) after changing the logo.
set -euo pipefail
cd "$(dirname "$0")/.."
for size in 192 512; do
  rsvg-convert --width "$size" --height "$size" --format png \
    --output "static/icon-$size.png" static/favicon.svg
done
