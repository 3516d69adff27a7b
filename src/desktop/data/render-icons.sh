#!/usr/bin/env bash
# Renders the application icon's PNG sizes from its scalable drawing, into the
# hicolor folders that are installed as they stand. Run after changing the
# drawing and commit the PNGs (rsvg-convert is in Debian's librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/icons/hicolor"
svg=scalable/apps/com.dravik.orvex.svg
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" "$svg" -o "${size}x${size}/apps/com.dravik.orvex.png"
done
