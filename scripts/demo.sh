#!/usr/bin/env bash
# The main job on the bundled sample: index it in both formats and show the libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
out=build/sample
mkdir -p "$out"
for fmt in spa ifp; do
  for role in reference candidate; do
    build/tavrin index --format "$fmt" --role "$role" data/sample.txt "$out/sample.$role.$fmt"
  done
done
for f in "$out"/sample.*.*; do
  build/tavrin info "$f"
done
