#!/usr/bin/env bash
# Remote tier benchmarks with a Chromium viewer inside a network namespace of their own:
#   bench/tiers.sh [switch|cpu|warm|all]   (default all)
# Needs the plain build (ZELTRANE_BIN overrides).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests="$root/engine/tests/browser"
which=${1:-all}
"$tests/prepare"
export ZELTRANE_BIN=${ZELTRANE_BIN:-$root/build/zeltrane}
work=$(mktemp -d "${TMPDIR:-/tmp}/zeltrane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$root/scripts/make-probe-fixtures" "$work" 320 180 5400 2>/dev/null
ZELTRANE_BROWSER_FIXTURES=$work timeout --kill-after=30 900 \
  "$root/scripts/netns" node "$root/bench/tiers.js" "$which"
