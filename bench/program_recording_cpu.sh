#!/usr/bin/env bash
# The engine's everyday job beside gst-launch-1.0 doing the same work: four
# live 960x540 test signals composed into a 1920x1080 30 fps Program (one
# scaled to the whole frame, three as overlays on three of its quadrants), a
# tone in the program mix, and Program recorded with the mix to MP4.
#
# The engine runs as the app starts it (the default environment and the full
# registry: it picks its composition backend itself). The floor is
#
#   gst-launch-1.0 -e compositor name=c (the same four boxes)
#     ! video/x-raw,format=AYUV,width=1920,height=1080,framerate=30/1
#     ! queue ! videorate ! videoconvert ! video/x-raw,format=NV12
#     ! x264enc bitrate=12000 key-int-max=30 speed-preset=veryfast
#     ! video/x-h264,profile=high ! h264parse ! queue ! mp4mux name=mux ! filesink
#     videotestsrc is-live=true ! video/x-raw,width=960,height=540,framerate=30/1 ! c.
#     (four times) audiotestsrc is-live=true ! queue ! audiorate ! audioconvert
#     ! audioresample ! avenc_aac bitrate=320000 ! mux.
#
# (the engine's own recording settings for an MP4 file on x264enc, and the
# videorate and audiorate of its recording graph: without the videorate, on
# a loaded machine, mp4mux now and then got a picture without a time from
# x264enc within the first seconds, "Buffer has no PTS", which ended the
# floor). Each
# records for $seconds s; the two are measured in turns, $rounds rounds, so
# that a machine whose load changes meanwhile weighs on both alike. Figures:
# CPU cores of each (CPU seconds over the span), pictures per second in each
# file (counted by demuxing it) and, for the engine, how many of them the
# recorder repeated because Program came late, and its "Program slowed"
# warnings. Goals: the engine's file at >= 29.1 pictures per second, the
# engine within 1.2x of the floor's CPU.
set -euo pipefail
build=${1:-build}
engine="$build/media-engine/tolvan-media-engine"
seconds=${SECONDS_PER_RUN:-30}
rounds=${ROUNDS:-2}
ticks=$(getconf CLK_TCK)
dir=$(mktemp -d /tmp/tolvan-program-recording-XXXXXX)
trap 'rm -rf "$dir"' EXIT
# The engine's lines of a failed run are kept for a look.
failed() {
  echo "$1 (the engine's lines and log: /tmp/$(basename "$2").lines, /tmp/$(basename "$2"))" >&2
  cp "$2.lines" "$2" /tmp/ 2>/dev/null || true
}

# utime + stime of a process, in clock ticks; fails when it has ended (a
# process that ended but was not waited for yet is a zombie: state Z).
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) && [[ $(awk '{ print $3 }' <<<"$stat") != Z ]] ||
    { echo "process $1 ended before its span did" >&2; return 1; }
  awk '{ print $14 + $15 }' <<<"$stat"
}

# Pictures in the file's video track and its span (first picture's start to
# last picture's end), in seconds: "count span".
pictures() {
  gst-launch-1.0 -v filesrc location="$1" ! qtdemux name=d d.video_0 ! fakesink silent=false \
    2>/dev/null | awk '
    function s(t,   p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    /last-message = chain/ && match($0, /pts: [0-9:.]+, duration: [0-9:.]+/) {
      split(substr($0, RSTART, RLENGTH), f, /[ ,]+/)
      start = s(f[2]); end = start + s(f[4])
      if (n == 0 || start < first) first = start
      if (end > last) last = end
      n++
    }
    END { printf "%d %.3f\n", n, (n ? last - first : 0) }'
}

# ---- the engine, over stdio as the app drives it -------------------------------
engine_round() {
  local file=$1 log=$2
  coproc ENGINE { TOLVAN_MEDIA_ENGINE_TOKEN=bench exec "$engine" --ipc stdio --log-level info 2>"$log"; }
  local pid=$ENGINE_PID line="" stats="" from
  local to=${ENGINE[1]}
  # A copy of its own: bash closes the coprocess's descriptors once it sees
  # the engine exit, maybe before its last lines are read.
  exec {from}<&"${ENGINE[0]}"
  # Reads lines until one matches $1 or $2 s pass; the last statistics of
  # the recording are kept.
  pump() {
    local pattern=$1 until=$((SECONDS + $2))
    while ((SECONDS < until)); do
      IFS= read -r -t $((until - SECONDS)) line <&"$from" || return 1
      printf '%s\n' "$line" >>"$log.lines"
      [[ $line == *'"event":"recording.stats"'* ]] && stats=$line
      [[ -n $pattern && $line == *$pattern* ]] && return 0
    done
    [[ -z $pattern ]]
  }
  call() {
    echo "{\"type\":\"request\",\"id\":\"$1\",\"command\":\"$2\",\"params\":$3}" >&"$to"
    pump "\"id\":\"$1\"" 60 && [[ $line == *'"success":true'* ]] ||
      { failed "the engine refused $2: $line" "$log"; kill "$pid"; return 1; }
  }
  call hello engine.hello '{"protocolVersion":1,"client":"bench"}'
  pump '"event":"capabilities.ready"' 180 || { failed "no encoder tests" "$log"; kill "$pid"; return 1; }
  call format production.configure '{"width":1920,"height":1080,"fps":30}'
  local i patterns=(smpte ball snow pinwheel)
  for i in 0 1 2 3; do
    call "signal-$i" input.addTestSignal \
      "{\"inputId\":\"s$i\",\"width\":960,\"height\":540,\"pattern\":\"${patterns[$i]}\"}"
  done
  call program production.setProgram '{"inputId":"s0"}'
  local boxes='{"inputId":"s1","x":0.5,"y":0,"width":0.5,"height":0.5},'
  boxes+='{"inputId":"s2","x":0,"y":0.5,"width":0.5,"height":0.5},'
  boxes+='{"inputId":"s3","x":0.5,"y":0.5,"width":0.5,"height":0.5}'
  call overlays production.setOverlays "{\"program\":[$boxes]}"
  call tone audio.addSource '{"sourceId":"tone","testTone":{"frequency":440,"volume":0.3}}'
  call record recording.start "{\"recordingId\":\"bench\",\"path\":\"$file\"}"
  pump '"state":"recording"' 60 || { failed "the recording never started" "$log"; kill "$pid"; return 1; }
  local before after
  before=$(cpu_ticks "$pid") || { failed "the engine ended" "$log"; return 1; }
  pump '' "$seconds" || true
  after=$(cpu_ticks "$pid") || { failed "the engine ended while it recorded" "$log"; return 1; }
  call state production.getState '{}'
  backend=$(echo "$line" | sed -n 's/.*"backend":"\([a-z0-9]*\)".*/\1/p' | head -1)
  software=$(echo "$line" | sed -n 's/.*"softwareRenderingOnly":\(true\|false\).*/\1/p')
  call stop recording.stop '{"recordingId":"bench"}'
  pump '"state":"stopped"' 60 || true
  pump '"event":"recording.stats"' 5 || true
  repeated=$(echo "$stats" | sed -n 's/.*"duplicatedFrames":\([0-9]*\).*/\1/p')
  call bye engine.shutdown '{}'
  wait "$pid" 2>/dev/null || true
  exec {from}<&-
  engine_cpu=$(awk -v a="$after" -v b="$before" -v t="$ticks" 'BEGIN { printf "%.2f", (a - b) / t }')
  slowed=$(grep -c 'Program slowed' "$log" || true)
}

# ---- the floor ---------------------------------------------------------------
floor_round() {
  local file=$1
  gst-launch-1.0 -q -e compositor name=c background=black \
      sink_0::xpos=0 sink_0::ypos=0 sink_0::width=1920 sink_0::height=1080 sink_0::zorder=0 \
      sink_1::xpos=960 sink_1::ypos=0 sink_1::width=960 sink_1::height=540 sink_1::zorder=1 \
      sink_2::xpos=0 sink_2::ypos=540 sink_2::width=960 sink_2::height=540 sink_2::zorder=2 \
      sink_3::xpos=960 sink_3::ypos=540 sink_3::width=960 sink_3::height=540 sink_3::zorder=3 \
    ! video/x-raw,format=AYUV,width=1920,height=1080,framerate=30/1 ! queue ! videorate \
    ! videoconvert ! video/x-raw,format=NV12 \
    ! x264enc bitrate=12000 key-int-max=30 speed-preset=veryfast \
    ! video/x-h264,profile=high ! h264parse \
    ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! mux. \
    audiotestsrc is-live=true freq=440 volume=0.3 samplesperbuffer=480 \
    ! audio/x-raw,format=F32LE,rate=48000,channels=2 ! queue \
    ! audiorate skip-to-first=true tolerance=20000000 ! audioconvert ! audioresample \
    ! audio/x-raw,rate=48000,channels=2 \
    ! avenc_aac bitrate=320000 ! aacparse \
    ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! mux. \
    mp4mux name=mux reserved-max-duration=10800000000000 reserved-moov-update-period=2000000000 \
      reserved-bytes-per-sec=460 \
    ! filesink sync=false location="$file" \
    videotestsrc is-live=true pattern=smpte ! video/x-raw,width=960,height=540,framerate=30/1 \
      ! queue ! c.sink_0 \
    videotestsrc is-live=true pattern=ball ! video/x-raw,width=960,height=540,framerate=30/1 \
      ! queue ! c.sink_1 \
    videotestsrc is-live=true pattern=snow ! video/x-raw,width=960,height=540,framerate=30/1 \
      ! queue ! c.sink_2 \
    videotestsrc is-live=true pattern=pinwheel ! video/x-raw,width=960,height=540,framerate=30/1 \
      ! queue ! c.sink_3 >"$file.log" 2>&1 &
  local pid=$! before after
  sleep 2  # up and recording, as the engine was when its span began
  before=$(cpu_ticks "$pid") || { tail -5 "$file.log" >&2; return 1; }
  sleep "$seconds"
  after=$(cpu_ticks "$pid") || { tail -5 "$file.log" >&2; return 1; }
  # -e: the interrupt sends EOS, so the file is finished; bounded.
  kill -INT "$pid"
  local waited=0
  while kill -0 "$pid" 2>/dev/null && ((waited < 600)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  floor_cpu=$(awk -v a="$after" -v b="$before" -v t="$ticks" 'BEGIN { printf "%.2f", (a - b) / t }')
}

rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.2f", (s > 0 ? n / s : 0) }'; }
cores() { awk -v c="$1" -v s="$seconds" 'BEGIN { printf "%.2f", c / s }'; }

echo "Program 1920x1080@30, four 960x540 test signals (one full frame, three quadrant"
echo "overlays), a tone, recorded to MP4 for ${seconds} s; $rounds rounds, the engine and the floor in turns"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
total_engine=0 total_floor=0 total_engine_pictures=0 total_engine_span=0
for ((r = 1; r <= rounds; r++)); do
  engine_round "$dir/engine-$r.mp4" "$dir/engine-$r.log"
  read -r engine_n engine_s < <(pictures "$dir/engine-$r.mp4")
  floor_round "$dir/floor-$r.mp4"
  read -r floor_n floor_s < <(pictures "$dir/floor-$r.mp4")
  echo "round $r (load $(cut -d' ' -f1 /proc/loadavg)):"
  echo "  engine  backend ${backend:-?} (softwareRenderingOnly ${software:-?}):" \
    "$(cores "$engine_cpu") cores, $engine_n pictures in $engine_s s = $(rate "$engine_n" "$engine_s")/s" \
    "(${repeated:-?} repeated by the recorder), ${slowed} \"Program slowed\" warnings"
  echo "  floor   $(cores "$floor_cpu") cores, $floor_n pictures in $floor_s s = $(rate "$floor_n" "$floor_s")/s"
  total_engine=$(awk -v a="$total_engine" -v b="$engine_cpu" 'BEGIN { print a + b }')
  total_floor=$(awk -v a="$total_floor" -v b="$floor_cpu" 'BEGIN { print a + b }')
  total_engine_pictures=$((total_engine_pictures + engine_n))
  total_engine_span=$(awk -v a="$total_engine_span" -v b="$engine_s" 'BEGIN { print a + b }')
done
ratio=$(awk -v e="$total_engine" -v f="$total_floor" 'BEGIN { printf "%.2f", (f > 0 ? e / f : 0) }')
fps=$(rate "$total_engine_pictures" "$total_engine_span")
echo "all rounds: engine CPU ${ratio}x the floor's (goal <= 1.2); the engine's files at $fps pictures/s (goal >= 29.1)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
