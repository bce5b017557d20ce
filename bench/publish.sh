#!/usr/bin/env bash
# Publication benchmarks with Chromium viewers, each part in a network namespace of its own:
#   bench/publish.sh [cc|fanout|first-frame|all]   (default all)
# cc shapes the namespace's lo to 2 Mbit/s (token bucket) and feeds both senders the same
# noise (the engine through its fixtures, Chromium through a y4m fake camera), so that each
# has more to send than the link carries. Needs the plain build (ZELTRANE_BIN overrides).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests="$root/engine/tests/browser"
which=${1:-all}

if [ ! -d "$tests/node_modules/playwright-core" ]; then
  (cd "$tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
export ZELTRANE_BIN=${ZELTRANE_BIN:-$root/build/zeltrane}
work=$(mktemp -d "${TMPDIR:-/tmp}/zeltrane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The bundled fixtures for fan-out and first frame, three minutes long: once a file ends its
# input holds the last frame and the engine composes hardly any new frames.
"$root/scripts/make-probe-fixtures" "$work/plain" 320 180 5400 2>/dev/null

# Noise for the congestion-control run: a 640x360 main input that no encoder can squeeze
# under the link, and the same noise as the reference sender's camera (two seconds, looped).
"$root/scripts/make-probe-fixtures" "$work/noise" 320 180 5400 2>/dev/null
gst-launch-1.0 -q videotestsrc num-buffers=3600 pattern=snow \
  ! video/x-raw,format=I420,width=320,height=180,framerate=30/1 \
  ! openh264enc bitrate=8000000 ! h264parse ! mp4mux ! filesink location="$work/noise/main.mp4" 2>/dev/null
sed -i 's/"bitrate_kbps": [0-9]*/"bitrate_kbps": 6000/' "$work/noise/scene.json"
gst-launch-1.0 -q videotestsrc num-buffers=60 pattern=snow \
  ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 \
  ! y4menc ! filesink location="$work/camera.y4m"

run() {  # run PART FIXTURES [netns options]
  local part=$1 fixtures=$2
  shift 2
  ZELTRANE_BROWSER_FIXTURES=$fixtures timeout --kill-after=30 900 \
    "$root/scripts/netns" "$@" node "$root/bench/publish.js" "$part"
}

case "$which" in
  cc|all) BENCH_CAMERA_FILE="$work/camera.y4m" BENCH_CAMERA_SIZE=640x360 \
            run cc "$work/noise" --shape 2mbit ;;&
  fanout|all) run fanout "$work/plain" ;;&
  first-frame|all) run first-frame "$work/plain" ;;&
  cc|fanout|first-frame|all) ;;
  *) echo "usage: bench/publish.sh [cc|fanout|first-frame|all]" >&2; exit 2 ;;
esac
