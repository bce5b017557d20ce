#!/usr/bin/env bash
# Time from the start of Vessor signalling to the first camera frame, median of 5: a scene
# probe of the engine against a Chromium consumer of the same fake camera through the same
# test server, inside a network namespace of its own:
#   bench/vessor-first-frame.sh
# Needs the plain build (ZELTRANE_BIN overrides).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests="$root/engine/tests/browser"
"$tests/prepare"
export ZELTRANE_BIN=${ZELTRANE_BIN:-$root/build/zeltrane}
work=$(mktemp -d "${TMPDIR:-/tmp}/zeltrane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$root/scripts/make-probe-fixtures" "$work" 320 180 90 2>/dev/null
ZELTRANE_BROWSER_FIXTURES=$work timeout --kill-after=30 900 \
  "$root/scripts/netns" node "$root/bench/vessor-first-frame.js"
