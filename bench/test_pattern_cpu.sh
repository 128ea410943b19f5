#!/usr/bin/env bash
# CPU cost of the engine's test pattern beside the floor: the same 1920x1080
# 30 fps composition (SMPTE bars plus the ball picture on "compositor", AYUV,
# into a synchronised fake sink) run by gst-launch-1.0. Each runs for 10 s
# after it is up; CPU seconds (user + system) of that span are compared.
# Goal: the engine within 1.2x of the floor.
set -euo pipefail
build=${1:-build}
engine="$build/media-engine/tolvan-media-engine"
seconds=10
ticks=$(getconf CLK_TCK)

# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

measure() {  # pid -> CPU seconds over the next $seconds s
  local before after
  before=$(cpu_ticks "$1")
  sleep "$seconds"
  after=$(cpu_ticks "$1")
  awk -v a="$after" -v b="$before" -v t="$ticks" 'BEGIN { printf "%.2f", (a - b) / t }'
}

# The engine over stdio, as the app drives it.
coproc ENGINE { TOLVAN_MEDIA_ENGINE_TOKEN=bench exec "$engine" --ipc stdio --log-level warning 2>/dev/null; }
engine_pid=$ENGINE_PID
echo '{"type":"request","id":"1","command":"engine.hello","params":{"protocolVersion":1}}' >&"${ENGINE[1]}"
echo '{"type":"request","id":"2","command":"testPattern.start","params":{"width":1920,"height":1080,"fps":30,"backend":"cpu"}}' >&"${ENGINE[1]}"
started=""
while IFS= read -r -t 30 line <&"${ENGINE[0]}"; do
  if [[ $line == *'"id":"2"'* ]]; then started=$line; break; fi
done
if [[ $started != *'"success":true'* ]]; then
  echo "the engine's test pattern did not start: $started" >&2
  kill "$engine_pid" 2>/dev/null || true
  exit 1
fi
# Measured once the encoder probes have finished, so that no probe child
# competes with the pattern for the CPU.
ready=""
while IFS= read -r -t 120 line <&"${ENGINE[0]}"; do
  if [[ $line == *'"event":"capabilities.ready"'* ]]; then ready=1; break; fi
done
if [[ -z $ready ]]; then
  echo "the engine's encoder probes did not finish" >&2
  kill "$engine_pid" 2>/dev/null || true
  exit 1
fi
# Drain the events meanwhile so that the engine never blocks on its output
# (a background job does not inherit the coprocess's descriptors: copy one).
exec {events}<&"${ENGINE[0]}"
cat <&"$events" >/dev/null &
drain=$!
engine_cpu=$(measure "$engine_pid")
echo '{"type":"request","id":"3","command":"engine.shutdown"}' >&"${ENGINE[1]}"
wait "$engine_pid" 2>/dev/null || true
kill "$drain" 2>/dev/null || true
exec {events}<&-

# The floor: the same graph in gst-launch-1.0 (overlay box at its default
# place: x 0.62, y 0.06, 0.32 x 0.32 of the picture).
gst-launch-1.0 -q \
  videotestsrc is-live=true pattern=smpte horizontal-speed=2 \
  ! video/x-raw,format=NV12,width=1920,height=1080,framerate=30/1 \
  ! compositor name=mix \
      sink_0::xpos=0 sink_0::ypos=0 sink_0::width=1920 sink_0::height=1080 sink_0::zorder=0 \
      sink_1::xpos=1190 sink_1::ypos=65 sink_1::width=614 sink_1::height=346 sink_1::zorder=1 \
  ! video/x-raw,format=AYUV,width=1920,height=1080,framerate=30/1 \
  ! queue ! fakesink sync=true qos=true \
  videotestsrc is-live=true pattern=ball horizontal-speed=0 \
  ! video/x-raw,format=NV12,width=960,height=540,framerate=30/1 ! mix. >/dev/null 2>&1 &
floor_pid=$!
sleep 1  # up and playing, as the engine was when its answer came
floor_cpu=$(measure "$floor_pid")
kill "$floor_pid" 2>/dev/null || true
wait "$floor_pid" 2>/dev/null || true

ratio=$(awk -v e="$engine_cpu" -v f="$floor_cpu" 'BEGIN { printf "%.2f", e / f }')
echo "test pattern 1920x1080@30 on cpu, ${seconds} s:"
echo "  engine          ${engine_cpu} s CPU"
echo "  gst-launch-1.0  ${floor_cpu} s CPU (floor)"
echo "  ratio           ${ratio}x (goal: within 1.2x)"
