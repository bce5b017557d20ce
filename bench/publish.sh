#!/usr/bin/env bash
# Publication benchmarks with Chromium viewers, each part in a network namespace of its own:
#   bench/publish.sh [cc|cc-notier|fanout|first-frame|all]   (default all)
# cc shapes the namespace's lo to 2 Mbit/s (token bucket) and feeds both senders the same
# moving zone plate (the engine through its fixtures, Chromium through a y4m fake camera):
# content that fills whatever rate an encoder is given, and that openh264 holds at its rate.
# The engine publishes three remote tiers around the link (high 3000 kbit/s above it, mid
# 1500 and low 700 below), so that it has a stream the link carries.
# cc-notier is the engine without tiers on noise at 6 Mbit/s: openh264 overshoots far on noise,
# the main encoder's rate is fixed, and the viewer never fits the link (the peer is removed
# when its pacer queue fills). BENCH_SCENE_SIZE=WxH sets the composed size (fanout).
# Needs the plain build (ZELTRANE_BIN overrides).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests="$root/engine/tests/browser"
which=${1:-all}

"$tests/prepare"
export ZELTRANE_BIN=${ZELTRANE_BIN:-$root/build/zeltrane}
work=$(mktemp -d "${TMPDIR:-/tmp}/zeltrane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The bundled fixtures for fan-out and first frame, three minutes long: once a file ends its
# input holds the last frame and the engine composes hardly any new frames.
"$root/scripts/make-probe-fixtures" "$work/plain" 320 180 5400 2>/dev/null

if [ -n "${BENCH_SCENE_SIZE:-}" ]; then
  sed -i -e "s/\"width\": 640/\"width\": ${BENCH_SCENE_SIZE%x*}/" \
    -e "s/\"height\": 360/\"height\": ${BENCH_SCENE_SIZE#*x}/" "$work/plain/scene.json"
fi

case "$which" in
  cc|all)
    # The moving zone plate at 640x360 as main input (2.5 minutes) and as the reference
    # sender's camera (two seconds, looped).
    zone="pattern=zone-plate kx2=20 ky2=20 kt=1"
    "$root/scripts/make-probe-fixtures" "$work/zone" 320 180 30 2>/dev/null
    gst-launch-1.0 -q videotestsrc num-buffers=4500 $zone \
      ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 \
      ! openh264enc bitrate=4000000 ! h264parse ! mp4mux ! filesink location="$work/zone/main.mp4" 2>/dev/null
    gst-launch-1.0 -q videotestsrc num-buffers=60 $zone \
      ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 \
      ! y4menc ! filesink location="$work/zone.y4m" ;;&
  cc-notier|all)
    # Noise: a main input that no encoder can squeeze under the link, and the same noise as
    # the reference sender's camera (two seconds, looped).
    "$root/scripts/make-probe-fixtures" "$work/noise" 320 180 5400 2>/dev/null
    gst-launch-1.0 -q videotestsrc num-buffers=3600 pattern=snow \
      ! video/x-raw,format=I420,width=320,height=180,framerate=30/1 \
      ! openh264enc bitrate=8000000 ! h264parse ! mp4mux ! filesink location="$work/noise/main.mp4" 2>/dev/null
    sed -i 's/"bitrate_kbps": [0-9]*/"bitrate_kbps": 6000/' "$work/noise/scene.json"
    gst-launch-1.0 -q videotestsrc num-buffers=60 pattern=snow \
      ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 \
      ! y4menc ! filesink location="$work/camera.y4m" ;;
esac

run() {  # run PART FIXTURES [netns options]
  local part=$1 fixtures=$2
  shift 2
  ZELTRANE_BROWSER_FIXTURES=$fixtures timeout --kill-after=30 900 \
    "$root/scripts/netns" "$@" node "$root/bench/publish.js" "$part"
}

case "$which" in
  cc|all) BENCH_CAMERA_FILE="$work/zone.y4m" BENCH_CAMERA_SIZE=640x360 BENCH_CC_TIERS=${BENCH_CC_TIERS:-3000,1500,700} \
            run cc "$work/zone" --shape 2mbit ;;&
  cc-notier|all) BENCH_CAMERA_FILE="$work/camera.y4m" BENCH_CAMERA_SIZE=640x360 \
            run cc "$work/noise" --shape 2mbit ;;&
  fanout|all) run fanout "$work/plain" ;;&
  first-frame|all) run first-frame "$work/plain" ;;&
  cc|cc-notier|fanout|first-frame|all) ;;
  *) echo "usage: bench/publish.sh [cc|cc-notier|fanout|first-frame|all]" >&2; exit 2 ;;
esac
