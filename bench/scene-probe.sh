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

# Live sources are decoded at their own 30 frames a second whatever the output keeps up
# with: the source frames the probe decoded beyond its output frames, decoded, uploaded and
# converted to RGBA by a bare pipeline, are the rest of the unavoidable work.
read -r main_frames pip_frames < <(sed -n \
  's/^Input frames: main=\([0-9]*\) pip=\([0-9]*\);.*/\1 \2/p' "$work/probe.err")
decode_only() {  # decode_only FILE FRAMES
  echo "filesrc location=$1 ! qtdemux ! h264parse ! openh264dec ! identity eos-after=$2" \
    "! glupload ! glcolorconvert ! video/x-raw(memory:GLMemory),format=RGBA ! fakesink"
}
extra_main=$((main_frames > frames ? main_frames - frames : 0))
extra_pip=$((pip_frames > frames ? pip_frames - frames : 0))
description=""
[ "$extra_main" -gt 0 ] && description+="$(decode_only "$work/main.mp4" "$extra_main") "
[ "$extra_pip" -gt 0 ] && description+="$(decode_only "$work/pip.mp4" "$extra_pip")"
echo "0 0" >"$work/decode.time"
if [ -n "$description" ]; then
  GST_GL_PLATFORM=egl /usr/bin/time -f "%U %S" -o "$work/decode.time" "$work/gl-launch" \
    "$description" 2>"$work/decode.err" || { cat "$work/decode.err" >&2; exit 1; }
fi

per_frame() {  # per_frame SECONDS: milliseconds per output frame
  awk -v s="$1" -v n="$frames" 'BEGIN { printf "%.2f", s * 1000 / n }'
}
probe_ms=$(per_frame "$(cpu_seconds "$work/probe.time")")
base_ms=$(per_frame "$(cpu_seconds "$work/baseline.time")")
live_ms=$(per_frame "$(awk -v a="$(cpu_seconds "$work/baseline.time")" \
  -v b="$(cpu_seconds "$work/decode.time")" 'BEGIN { print a + b }')")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "scene probe 1280x720@30 ($frames output frames): $probe_ms ms CPU/frame" \
  "(ratio $(ratio "$probe_ms" "$base_ms") vs baseline)"
echo "baseline pipeline ($frames frames): $base_ms ms CPU/frame (ratio 1.00 vs baseline)"
echo "baseline + decoding the probe's extra live source frames (main=$main_frames" \
  "pip=$pip_frames): $live_ms ms CPU/frame (ratio 1.00 vs baseline)"
echo "scene probe against that live-source baseline: $probe_ms ms CPU/frame" \
  "(ratio $(ratio "$probe_ms" "$live_ms") vs baseline)"
