#!/usr/bin/env bash
# "scene.status" round trips over the control channel of a running engine (assigned inputs,
# the placeholder as its main source) at a fixed command rate: p50 and p99 against a stale
# peer command in the same run, and the engine's CPU while it only composes. Run by hand on
# the plain build:
#   bash bench/scene-status.sh [RATE] [SECONDS]   (default 1000 commands/s for 10 s)
# ZELTRANE_BIN overrides the engine's path. ZELTRANE_BASELINE_BIN names an older build to
# measure first in the same run (ratios are against it). BENCH_LOAD=N runs N busy loops
# beside the engines for the whole run (bounded by a timeout), as a loaded machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export ZELTRANE_BIN=${ZELTRANE_BIN:-$root/build/zeltrane}
"$root/client/scripts/build"
rate=${1:-1000}
seconds=${2:-10}
work=$(mktemp -d "${TMPDIR:-/tmp}/zeltrane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY GST_GL_PLATFORM GST_GL_WINDOW GST_GL_API

echo "machine: $(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
"$root/scripts/make-probe-fixtures" "$work" 640 360 30 2>/dev/null
# The fixture scene, turned into an engine-mode document with assigned inputs.
mkdir -p "$work/shots"
python3 - "$work/scene.json" "$work/shots" <<'PY'
import json, sys
path = sys.argv[1]
scene = json.load(open(path))
scene["inputs"] = {"kind": "assigned"}
scene["duration_seconds"] = 0
scene["runtime_generation"] = 1
scene["snapshot_directory"] = sys.argv[2]
json.dump(scene, open(path, "w"))
PY
load=${BENCH_LOAD:-0}
burners=()
stop_burners() {
  local pid
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap 'stop_burners; rm -rf "$work"' EXIT
for ((i = 0; i < load; i++)); do
  timeout 600 sh -c 'while :; do :; done' &
  burners+=($!)
done
[ "$load" -gt 0 ] && echo "load: $load busy loops beside the engine"
engines=()
[ -n "${ZELTRANE_BASELINE_BIN:-}" ] && engines+=("before=$ZELTRANE_BASELINE_BIN")
engines+=("after=$ZELTRANE_BIN")
node "$root/bench/scene-status.js" "$work" "$rate" "$seconds" "${engines[@]}"
