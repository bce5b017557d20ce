#!/usr/bin/env bash
# A Chromium camera's uplink into the engine (an assigned input in engine mode) against the
# same camera calling a Chromium receiver directly, same cap, interleaved in one run
# (bench/camera-feedback.js says what each figure is). Runs inside a network namespace of its
# own (scripts/netns).
#   bench/camera-feedback.sh   BENCH_RUNS=3 (runs per call), BENCH_CAP_BPS=2500000
# Needs the plain build (ZELTRANE_BIN overrides).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests="$root/engine/tests/browser"
"$tests/prepare"
export ZELTRANE_BIN=${ZELTRANE_BIN:-$root/build/zeltrane}
runs=${BENCH_RUNS:-3}
fixtures=$(mktemp -d "${TMPDIR:-/tmp}/zeltrane-camera-feedback-XXXXXX")
trap 'rm -rf "$fixtures"' EXIT
export ZELTRANE_BROWSER_FIXTURES=$fixtures
"$root/scripts/make-probe-fixtures" "$fixtures" 320 180 900 2>"$fixtures/make.log" || {
  cat "$fixtures/make.log" >&2
  exit 1
}
# About 40 s a run and call (start-up, connection and ten seconds of sending).
BENCH_RUNS=$runs timeout --kill-after=30 $(( runs * 2 * 40 + 300 )) \
  "$root/scripts/netns" node "$root/bench/camera-feedback.js"
