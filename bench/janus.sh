#!/usr/bin/env bash
# Publication through Janus against direct viewers, in a network namespace of its own: engine
# CPU with 16 viewers through Janus against one direct viewer, Janus CPU per viewer, and the
# first frame through Janus against a direct viewer's (bench/janus.js). Starts its own Janus
# (loopback-only configuration in a temporary folder). Needs the plain build (ZELTRANE_BIN
# overrides); builds the client (engine/tests/browser/prepare).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests="$root/engine/tests/browser"
"$tests/prepare"
export ZELTRANE_BIN=${ZELTRANE_BIN:-$root/build/zeltrane}
work=$(mktemp -d "${TMPDIR:-/tmp}/zeltrane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Inputs long enough for the whole run: once a file ends its input holds the last frame.
"$root/scripts/make-probe-fixtures" "$work" 320 180 18000 2>/dev/null
ZELTRANE_BROWSER_FIXTURES=$work timeout --kill-after=30 900 "$root/scripts/netns" node "$root/bench/janus.js"
