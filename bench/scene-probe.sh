#!/usr/bin/env bash
# CPU time per output frame of a headless scene probe at 1280x720, 30 frames a second, over
# two 1280x720 MP4 fixtures, against a bare pipeline in the same run doing the unavoidable
# work for as many frames: two decode + GL upload/convert branches into glvideomixer with
# the PiP placed, then GL convert, download and the same openh264enc settings.
# Run by hand on the plain build: bash bench/scene-probe.sh [PROBE_SECONDS] (default 8).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-8}
build=$("$root/scripts/build" plain 2>/dev/null)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY GST_GL_PLATFORM GST_GL_WINDOW GST_GL_API

gcc -O2 -Wall -Wextra -Werror -o "$work/gl-launch" "$root/bench/gl-launch.c" \
  $(pkg-config --cflags --libs gstreamer-1.0 gstreamer-gl-1.0 gstreamer-gl-egl-1.0 egl)
# Fixtures longer than the probe, so every output frame has a fresh source frame.
"$root/scripts/make-probe-fixtures" "$work" 1280 720 $(((seconds + 6) * 30)) 2>/dev/null
bitrate=4000
sed -i -e 's/"width": 640/"width": 1280/' -e 's/"height": 360/"height": 720/' \
  -e "s/\"bitrate_kbps\": [0-9]*/\"bitrate_kbps\": $bitrate/" \
  -e "s/\"duration_seconds\": [0-9]*/\"duration_seconds\": $seconds/" \
  -e 's/"pip_rect": \[[^]]*\]/"pip_rect": [880, 40, 360, 202]/' "$work/scene.json"

cpu_seconds() {  # cpu_seconds FILE: user + system seconds written by /usr/bin/time -f "%U %S"
  awk 'END { print $1 + $2 }' "$1"
}

/usr/bin/time -f "%U %S" -o "$work/probe.time" "$build/zeltrane" --scene-probe "$work/scene.json" \
  2>"$work/probe.err" || { cat "$work/probe.err" >&2; exit 1; }
frames=$(sed -n 's/^Input frames: .*encoded=\([0-9]*\);.*/\1/p' "$work/probe.err")
[ -n "$frames" ] && [ "$frames" -gt 0 ] || { cat "$work/probe.err" >&2; exit 1; }

branch() {  # branch FILE PAD
  echo "filesrc location=$1 ! qtdemux ! h264parse ! openh264dec ! identity eos-after=$frames" \
    "! glupload ! glcolorconvert ! mix.$2"
}
# The engine's software encoder settings (media_path.cpp), key frame every 30 frames.
encoder="openh264enc bitrate=$((bitrate * 1000)) max-bitrate=$((bitrate * 1000)) complexity=low"
encoder+=" rate-control=bitrate enable-frame-skip=false gop-size=30"
GST_GL_PLATFORM=egl /usr/bin/time -f "%U %S" -o "$work/baseline.time" "$work/gl-launch" \
  "glvideomixer name=mix sink_1::xpos=880 sink_1::ypos=40 sink_1::width=360 sink_1::height=202 \
   ! video/x-raw(memory:GLMemory),width=1280,height=720,framerate=30/1 \
   ! glcolorconvert ! video/x-raw(memory:GLMemory),format=I420 ! gldownload \
   ! video/x-raw,format=I420 ! $encoder ! fakesink \
   $(branch "$work/main.mp4" sink_0) $(branch "$work/pip.mp4" sink_1)" \
  2>"$work/baseline.err" || { cat "$work/baseline.err" >&2; exit 1; }

probe_ms=$(awk -v s="$(cpu_seconds "$work/probe.time")" -v n="$frames" 'BEGIN { printf "%.2f", s * 1000 / n }')
base_ms=$(awk -v s="$(cpu_seconds "$work/baseline.time")" -v n="$frames" 'BEGIN { printf "%.2f", s * 1000 / n }')
ratio=$(awk -v a="$probe_ms" -v b="$base_ms" 'BEGIN { printf "%.2f", a / b }')
echo "scene probe 1280x720@30 ($frames frames): $probe_ms ms CPU/frame (ratio $ratio vs baseline)"
echo "baseline pipeline ($frames frames): $base_ms ms CPU/frame (ratio 1.00 vs baseline)"
# The probe's sources are paced at 30 frames a second: when the machine cannot compose and
# encode at that rate, it decodes more source frames than it outputs, which this shows.
echo "# probe $(grep '^Input frames: ' "$work/probe.err")"
