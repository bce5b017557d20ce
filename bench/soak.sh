#!/usr/bin/env bash
# A long engine run that should lose nothing: bench/soak.sh [MINUTES] (default 30).
# One engine (--engine, three remote tiers, a snapshot folder) with two webrtcbin cameras
# opened by command, viewers joining and leaving every few seconds (client ids reused with
# rising generations, every fourth viewer vanishing without closing), scene updates,
# compositions, overlay commands, snapshots taken and released and tier requests, all inside
# a network namespace of its own (scripts/netns, as root). Every 10 s it records the
# engine's resident memory, open descriptors and threads (from /proc) and the GStreamer
# elements alive in it (GStreamer's leaks tracer limited to GstElement, asked for its count
# with SIGUSR1); at the end it prints the growth from minute 5 to the end, the figures after
# each viewer left against the baseline, and every unexpected event, refusal or error line.
# Needs the plain build with its tests (scripts/build); the driver is
# build/engine/tests/publish/publish_soak_driver.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-30}
build=${ZELTRANE_BUILD:-$root/build}
driver="$build/engine/tests/publish/publish_soak_driver"
[ -x "$driver" ] || { echo "soak: $driver missing (run scripts/build)" >&2; exit 1; }
out=$(mktemp -d "${TMPDIR:-/tmp}/zeltrane-soak-XXXXXX")
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY GST_GL_PLATFORM GST_GL_WINDOW GST_GL_API
echo "machine: $(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "soak: $minutes minutes; engine output and samples in $out"
"$root/scripts/netns" "$driver" "$minutes" "$out"
