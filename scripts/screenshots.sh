#!/usr/bin/env bash
# Starts the real window under Xvfb, indexes the bundled sample as reference and candidate
# library, loads both, runs a comparison and saves the two views as PNG files:
#   docs/window-status.png     the status view (device, libraries, last job)
#   docs/window-histogram.png  the histogram of best matches
# Installs xvfb when it is missing. Uses build/tavrin-gui (scripts/setup.sh builds it).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v Xvfb >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends xvfb
fi
[ -x build/tavrin-gui ] || bash scripts/setup.sh >/dev/null

work=$(mktemp -d)
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# A display number nobody uses.
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done

sample=$(pwd)/data/sample.txt
mkdir -p docs
cat >"$work/steps" <<STEPS
# Index the sample twice, as reference and as candidate library.
answer $sample
answer $work/sample.reference.spa
command 32771
wait
answer $sample
answer $work/sample.candidate.spa
command 32772
wait
answer $work/sample.reference.spa
command 32774
wait
answer $work/sample.candidate.spa
command 32775
wait
# Same library on both sides: compare without self-matches.
reply yes
command 32776
wait
command 32782
shot $(pwd)/docs/window-status.png
command 32783
shot $(pwd)/docs/window-histogram.png
quit
STEPS

DISPLAY=$display QT_QPA_PLATFORM=xcb build/tavrin-gui --script "$work/steps"
ls -l docs/window-status.png docs/window-histogram.png
