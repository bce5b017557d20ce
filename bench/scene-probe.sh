#!/usr/bin/env bash
# Output rate and CPU time per output frame of a headless "software_gl" scene probe at
# 1280x720 and 1920x1080, 30 frames a second, over two MP4 fixtures of the output size,
# against a bare pipeline in the same run doing the unavoidable work for as many frames:
# two decoders, CPU conversion to RGBA and GL upload, glvideomixer with the PiP placed,
# GL download, CPU conversion to I420 and openh264enc at the engine's settings.
# Finally a 3-second 1080p probe must still qualify (draw its 30th frame in time).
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
bitrate=4000
echo "machine: $(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

times() {  # times FILE: "cpu_seconds wall_seconds" from /usr/bin/time -f "%U %S %e"
  awk 'END { print $1 + $2, $3 }' "$1"
}
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }

# scene FOLDER WIDTH HEIGHT SECONDS: fixtures and launch document of one probe size.
scene() {
  local folder=$1 width=$2 height=$3 duration=$4
  # Fixtures longer than the probe, so every output frame has a fresh source frame.
  "$root/scripts/make-probe-fixtures" "$folder" "$width" "$height" $(((duration + 6) * 30)) \
    2>/dev/null
  local pip="$((width * 11 / 16)), $((height / 18)), $((width * 9 / 32)), $((height * 9 / 32))"
  sed -i -e "s/\"width\": 640/\"width\": $width/" -e "s/\"height\": 360/\"height\": $height/" \
    -e "s/\"bitrate_kbps\": [0-9]*/\"bitrate_kbps\": $bitrate/" \
    -e "s/\"duration_seconds\": [0-9]*/\"duration_seconds\": $duration/" \
    -e "s/\"pip_rect\": \[[^]]*\]/\"pip_rect\": [$pip]/" "$folder/scene.json"
}

# measure WIDTH HEIGHT: one probe and its bare pipeline, one line each.
measure() {
  local width=$1 height=$2 folder="$work/${2}p"
  scene "$folder" "$width" "$height" "$seconds"
  # A probe that ends without qualifying still reports its figures; say so beside them.
  local outcome="qualified"
  /usr/bin/time -f "%U %S %e" -o "$folder/probe.time" "$build/zeltrane" \
    --scene-probe "$folder/scene.json" 2>"$folder/probe.err" ||
    outcome="failed: $(grep -v '^$' "$folder/probe.err" | tail -1)"
  local frames steady_seconds steady_encoded
  frames=$(sed -n 's/^Input frames: .*encoded=\([0-9]*\);.*/\1/p' "$folder/probe.err")
  read -r steady_seconds steady_encoded < <(sed -n \
    's/^Steady phase: \([0-9.]*\) seconds; .* encoded=\([0-9]*\) .*/\1 \2/p' "$folder/probe.err")
  [ -n "$frames" ] && [ "$frames" -gt 0 ] || {
    cat "$folder/probe.err" >&2
    exit 1
  }

  local pip_x=$((width * 11 / 16)) pip_y=$((height / 18)) pip_w=$((width * 9 / 32))
  local pip_h=$((height * 9 / 32))
  branch() {  # branch FILE PAD
    echo "filesrc location=$1 ! qtdemux ! h264parse ! openh264dec ! identity eos-after=$frames" \
      "! videoconvert ! video/x-raw,format=RGBA ! glupload ! mix.$2"
  }
  # The engine's software encoder settings, key frame every 30 frames.
  local encoder="openh264enc bitrate=$((bitrate * 1000)) max-bitrate=$((bitrate * 1000))"
  encoder+=" complexity=low rate-control=bitrate enable-frame-skip=false gop-size=30"
  GST_GL_PLATFORM=egl /usr/bin/time -f "%U %S %e" -o "$folder/bare.time" "$work/gl-launch" \
    "glvideomixer name=mix sink_1::xpos=$pip_x sink_1::ypos=$pip_y sink_1::width=$pip_w \
     sink_1::height=$pip_h \
     ! video/x-raw(memory:GLMemory),width=$width,height=$height,framerate=30/1 ! gldownload \
     ! video/x-raw,format=RGBA ! videoconvert ! video/x-raw,format=I420 ! $encoder ! fakesink \
     $(branch "$folder/main.mp4" sink_0) $(branch "$folder/pip.mp4" sink_1)" \
    2>"$folder/bare.err" || {
    cat "$folder/bare.err" >&2
    exit 1
  }

  local probe_cpu probe_wall bare_cpu bare_wall
  read -r probe_cpu probe_wall < <(times "$folder/probe.time")
  read -r bare_cpu bare_wall < <(times "$folder/bare.time")
  local probe_ms bare_ms
  probe_ms=$(calc "$probe_cpu * 1000 / $frames")
  bare_ms=$(calc "$bare_cpu * 1000 / $frames")
  local fps=0
  [ -n "$steady_seconds" ] && fps=$(calc "$steady_encoded / ($steady_seconds > 0 ? $steady_seconds : 1)")
  echo "scene probe ${width}x${height}@30 output rate: $fps fps over the steady phase" \
    "($steady_encoded frames in $steady_seconds s); $outcome"
  echo "scene probe ${width}x${height}@30 CPU: $probe_ms ms/frame over $frames output frames" \
    "(ratio $(calc "$probe_ms / $bare_ms") vs baseline); $(calc "$probe_cpu / $probe_wall")" \
    "cores busy over $probe_wall s"
  echo "bare CPU-conversion pipeline ${width}x${height}: $bare_ms ms/frame," \
    "$(calc "$frames / $bare_wall") fps unpaced (ratio 1.00 vs baseline)"
}

measure 1280 720
measure 1920 1080

# The 3-second probe at 1080p must reach its qualification frame within its duration.
short="$work/1080p-short"
scene "$short" 1920 1080 3
if "$build/zeltrane" --scene-probe "$short/scene.json" 2>"$short/probe.err"; then
  echo "scene probe 1920x1080 with a 3-second duration: qualified"
else
  echo "scene probe 1920x1080 with a 3-second duration: failed:" \
    "$(grep -v '^$' "$short/probe.err" | tail -1)"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
