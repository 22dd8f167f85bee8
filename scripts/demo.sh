#!/usr/bin/env bash
# The main job on the bundled sample: index it in both formats and both roles, then compare
# the sample with itself in each format (each compound's best match among the others).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "demo: 1/3 set-up and build (scripts/setup.sh)"
bash scripts/setup.sh
out=build/sample
echo
echo "demo: 2/3 indexing data/sample.txt in both formats and both roles into $out/"
mkdir -p "$out"
for fmt in spa ifp; do
  for role in reference candidate; do
    build/tavrin index --format "$fmt" --role "$role" data/sample.txt "$out/sample.$role.$fmt"
  done
done
for f in "$out"/sample.*.spa "$out"/sample.*.ifp; do
  build/tavrin info "$f"
done
echo
echo "demo: 3/3 comparing the sample with itself in each format"
for fmt in spa ifp; do
  echo
  echo "== tavrin compare sample.reference.$fmt sample.candidate.$fmt --exclude-self"
  build/tavrin compare "$out/sample.reference.$fmt" "$out/sample.candidate.$fmt" --exclude-self \
    --export "$out/histogram.$fmt.txt" --matches "$out/matches.$fmt.tsv"
done
echo
if cmp -s "$out/histogram.spa.txt" "$out/histogram.ifp.txt" &&
   cmp -s "$out/matches.spa.tsv" "$out/matches.ifp.tsv"; then
  echo "Both formats give the same histogram and best matches ($out/histogram.*.txt, $out/matches.*.tsv)."
else
  echo "The two formats disagree: compare $out/histogram.spa.txt and $out/histogram.ifp.txt" >&2
  exit 1
fi
