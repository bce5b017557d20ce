#!/usr/bin/env bash
# Tiered publication on one-way shaped links: engine -> Chromium against Chromium -> Chromium on
# the same token bucket, interleaved in one run, for each link rate (bench/links.js says what
# each figure is). Runs inside a network namespace of its own (scripts/netns); the viewer gets
# a namespace of its own behind the shaped link.
#   bench/links.sh        BENCH_RUNS=5 (runs per sender and rate), BENCH_RATES=1,2,4 (Mbit/s)
# Needs the plain build (ZELTRANE_BIN overrides).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests="$root/engine/tests/browser"
"$tests/prepare"
export ZELTRANE_BIN=${ZELTRANE_BIN:-$root/build/zeltrane}
runs=${BENCH_RUNS:-5}
rates=${BENCH_RATES:-1,2,4}
# About 100 s a run and rate (two senders, 35 s of viewing each, connection and start-up).
bound=$(( runs * 100 * $(tr ',' '\n' <<<"$rates" | wc -l) + 600 ))
BENCH_RUNS=$runs BENCH_RATES=$rates timeout --kill-after=30 "$bound" \
  "$root/scripts/netns" node "$root/bench/links.js"
