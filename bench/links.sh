#!/usr/bin/env bash
# Tiered publication on one-way shaped links: engine -> Chromium against Chromium -> Chromium on
# the same token bucket, interleaved in one run, for each link rate and through a dip of the
# link and its restore (bench/links.js says what each figure is). Runs inside a network
# namespace of its own (scripts/netns); the viewer gets a namespace of its own behind the
# shaped link.
#   bench/links.sh        BENCH_RUNS=5 (runs per sender and case), BENCH_RATES=1,2,4 (Mbit/s),
#                         BENCH_CASES=rates,dip (either or both)
# Needs the plain build (ZELTRANE_BIN overrides).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests="$root/engine/tests/browser"
"$tests/prepare"
export ZELTRANE_BIN=${ZELTRANE_BIN:-$root/build/zeltrane}
runs=${BENCH_RUNS:-5}
rates=${BENCH_RATES:-1,2,4}
cases=${BENCH_CASES:-rates,dip}
# About 100 s a run and rate (two senders, 35 s of viewing each, connection and start-up), and
# 220 s a run of the dip (90 s of viewing each).
bound=600
[[ ,$cases, == *,rates,* ]] && bound=$(( bound + runs * 100 * $(tr ',' '\n' <<<"$rates" | wc -l) ))
[[ ,$cases, == *,dip,* ]] && bound=$(( bound + runs * 220 ))
BENCH_RUNS=$runs BENCH_RATES=$rates BENCH_CASES=$cases timeout --kill-after=30 "$bound" \
  "$root/scripts/netns" node "$root/bench/links.js"
