#!/usr/bin/env bash
# Snapshot of a 1920x1080 composed output: time from "snapshot.capture" to a finished file
# against libjpeg-turbo's cjpeg encoding the same picture at the same quality, and the
# encoded output rate while snapshots are taken back to back against a run without them.
# Run by hand on the plain build: bash bench/snapshot.sh [SECONDS] [QUALITY] (default 15 90).
# Needs cjpeg/djpeg (libjpeg-turbo-progs); ZELTRANE_BIN overrides the engine's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export ZELTRANE_BIN=${ZELTRANE_BIN:-$root/build/zeltrane}
"$root/client/scripts/build"
seconds=${1:-15}
quality=${2:-90}
work=$(mktemp -d "${TMPDIR:-/tmp}/zeltrane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY GST_GL_PLATFORM GST_GL_WINDOW GST_GL_API
command -v cjpeg >/dev/null || { echo "snapshot bench: cjpeg missing (libjpeg-turbo-progs)" >&2; exit 2; }

echo "machine: $(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# Fixtures longer than a run, so that every output frame has a fresh source frame.
"$root/scripts/make-probe-fixtures" "$work" 1920 1080 $(((seconds + 8) * 30)) 2>/dev/null
mkdir -p "$work/shots"
sed -i -e 's/"width": 640/"width": 1920/' -e 's/"height": 360/"height": 1080/' \
  -e 's/"bitrate_kbps": [0-9]*/"bitrate_kbps": 4000/' \
  -e "s/\"duration_seconds\": [0-9]*/\"duration_seconds\": $seconds/" \
  -e 's/"pip_rect": \[[^]]*\]/"pip_rect": [1320, 60, 540, 304]/' \
  -e "s|\"sample_path\"|\"runtime_generation\": 1, \"snapshot_directory\": \"$work/shots\", \"sample_path\"|" \
  "$work/scene.json"
node "$root/bench/snapshot.js" "$work" "$quality"
