#!/usr/bin/env bash
# "scene.status" round trips over the control channel of a running engine (assigned inputs,
# the placeholder as its main source) at a fixed command rate: p50 and p99 against a stale
# peer command in the same run. Run by hand on the plain build:
#   bash bench/scene-status.sh [RATE] [SECONDS]   (default 1000 commands/s for 10 s)
# ZELTRANE_BIN overrides the engine's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export ZELTRANE_BIN=${ZELTRANE_BIN:-$root/build/zeltrane}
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
node "$root/bench/scene-status.js" "$work" "$rate" "$seconds"
