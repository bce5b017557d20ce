#!/usr/bin/env bash
# "input.open" to the first decoded camera frame against Chromium -> Chromium, in a network
# namespace of its own: bench/input-first-frame.sh. Needs the plain build (ZELTRANE_BIN
# overrides).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests="$root/engine/tests/browser"
"$tests/prepare"
export ZELTRANE_BIN=${ZELTRANE_BIN:-$root/build/zeltrane}
work=$(mktemp -d "${TMPDIR:-/tmp}/zeltrane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$root/scripts/make-probe-fixtures" "$work" 320 180 300 2>/dev/null
ZELTRANE_BROWSER_FIXTURES=$work timeout --kill-after=30 600 \
  "$root/scripts/netns" node "$root/bench/input-first-frame.js"
