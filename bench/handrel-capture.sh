#!/usr/bin/env bash
# Runs the handrel capture benchmark under an Xvfb of its own (1920 x 1080 x 24). Needs the
# Linux addon built (addon/scripts/build after npm install in addon/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
gcc -O2 -Wall -Wextra -Werror -o "$work/baseline" "$root/bench/handrel-capture.c" -lX11 -lXext
Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp 9>"$work/display" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q '^[0-9]' "$work/display" 2>/dev/null && break; sleep 0.1; done
DISPLAY=":$(head -n1 "$work/display")" node "$root/bench/handrel-capture.js" "$work/baseline"
