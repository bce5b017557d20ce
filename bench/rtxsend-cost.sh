#!/usr/bin/env bash
# CPU cost per forwarded RTP packet of our rtprtxsend (keeping its retransmission history)
# against the stock gst-plugins-good rtprtxsend, measured in the same run as the extra CPU
# time over the same pipeline without any retransmission sender.
# Run by hand on the plain build: bash bench/rtxsend-cost.sh [FRAMES] (default 3000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frames=${1:-3000}
build=$("$root/scripts/build" plain 2>/dev/null)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Raw 320x240 video in RTP: about 80 packets a frame, no encoder cost.
source="videotestsrc num-buffers=$frames pattern=black ! video/x-raw,width=320,height=240"
source+=" ! rtpvrawpay pt=96 mtu=1400"
sender="rtprtxsend payload-type-map=application/x-rtp-pt-map,96=(uint)97 max-size-packets=1000"

cpu() {  # cpu NAME [ENV...] -- PIPELINE...: the least user + system seconds of 3 runs
  local name=$1
  shift
  local env=()
  while [ "$1" != "--" ]; do env+=("$1"); shift; done
  shift
  for run in 1 2 3; do
    env "${env[@]}" GST_REGISTRY="$work/registry.bin" /usr/bin/time -f "%U %S" \
      -o "$work/$name.$run.time" gst-launch-1.0 -q "$@" >/dev/null
  done
  cat "$work/$name".*.time | awk 'NR == 1 || $1 + $2 < best { best = $1 + $2 } END { print best }'
}

packets=$(gst-launch-1.0 -v $source ! fakesink silent=false 2>/dev/null | grep -c "last-message = chain" || true)
base=$(cpu base -- $source ! fakesink)
stock=$(cpu stock GST_PLUGIN_PATH= -- $source ! $sender ! fakesink)
ours=$(cpu ours GST_PLUGIN_PATH="$build/gst-plugins" -- \
  "--gst-plugin-load=$build/gst-plugins/libgstrsrtp.so" $source ! $sender ! fakesink)
awk -v p="$packets" -v b="$base" -v s="$stock" -v o="$ours" 'BEGIN {
  us = 1e6 / p
  printf "rtprtxsend pipeline: %.3f us/packet (ratio %.2f vs stock rtprtxsend %.3f us/packet)\n",
    o * us, o / s, s * us
  printf "rtprtxsend own share: %.3f us/packet over no sender (stock %.3f us/packet; %d packets)\n",
    (o - b) * us, (s - b) * us, p
}'
