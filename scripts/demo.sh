#!/usr/bin/env bash
# The engine's main job: it records Program with the program mix. The engine
# runs over stdio, driven as the app drives it: the handshake, two test
# signals, a test tone and a 3 s clip with a tone of its own (made here by
# gst-launch-1.0) playing in a loop, its sound an audio source too; a 1 s
# fade to the first signal on Program with the second over its bottom-right
# quadrant and the clip over its top-left one (the boxes production reports
# for them are printed), then, once the encoders are tested, a recording of
# Program to build/demo/program.mp4 for a few seconds with its statistics
# printed as they come, the stop, and the shutdown. Then GStreamer's own
# gst-discoverer-1.0 reads the file; the demo fails when a track, the picture
# size or the duration is wrong, when the file holds fewer than 97% of the
# pictures its duration wants at 30 fps (counted by demuxing it), or when the
# engine warned that Program slowed while it recorded. The file is kept, and
# so is the engine's log, build/demo/engine.log.
#
# Responses and events go to standard output, the engine's JSON log lines to
# standard error.
set -euo pipefail
build=${1:-build}
engine="$build/media-engine/tolvan-media-engine"
mkdir -p "$build/demo"
file="$(cd "$build/demo" && pwd)/program.mp4"
engine_log="$(cd "$build/demo" && pwd)/engine.log"
clip="$(cd "$build/demo" && pwd)/clip.mp4"
rm -f "$file" "$clip"
width=1280
height=720
record_seconds=5

echo "== $engine --version"
"$engine" --version

echo "== gst-launch-1.0: a 3 s clip with a 660 Hz tone, $clip"
gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=90 \
  ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 \
  ! x264enc speed-preset=ultrafast key-int-max=30 ! h264parse ! queue ! mux. \
  audiotestsrc wave=sine freq=660 volume=0.5 samplesperbuffer=480 num-buffers=300 \
  ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! avenc_aac ! aacparse ! queue ! mux. \
  mp4mux name=mux ! filesink location="$clip" || { echo "== demo failed: no clip" >&2; exit 1; }

echo "== the engine over stdio: two test signals, a test tone, the clip, a recording of Program"
coproc ENGINE {
  TOLVAN_MEDIA_ENGINE_TOKEN=demo exec "$engine" --ipc stdio --log-level info 2> >(tee "$engine_log" >&2)
}
engine_pid=$ENGINE_PID
to_engine=${ENGINE[1]}
# A copy of its own: bash closes the coprocess's descriptors as soon as it
# sees the engine exit, which may be before the last lines are read.
exec {from_engine}<&"${ENGINE[0]}"

fail() {
  echo "== demo failed: $*" >&2
  kill "$engine_pid" 2>/dev/null || true
  exit 1
}

send() { echo "$1" >&"$to_engine"; }

# Reads the engine's lines for up to $2 seconds, printing each, until one
# matches the pattern $1 (an empty pattern reads for the whole time). What
# the demo waits for later is noted on the way.
ready_seen=0
last_duration_ms=0
clip_heard=0
line=
pump() {
  local pattern=$1 until=$((SECONDS + $2))
  while ((SECONDS < until)); do
    if ! IFS= read -r -t $((until - SECONDS)) line <&"$from_engine"; then
      [[ -z $pattern ]] && return 0
      return 1
    fi
    case $line in
      *'"event":"recording.stats"'*)
        echo "stats: $line"
        [[ $line =~ \"durationMs\":([0-9]+) ]] && last_duration_ms=${BASH_REMATCH[1]}
        ;;
      *'"event":"audio.levels"'*)
        # The clip's sound in the mix: its source's peak above -30 dB.
        [[ $line =~ \"clip\":\{[^}]*\"peak\":\[(-?[0-9.]+) ]] &&
          awk -v p="${BASH_REMATCH[1]}" 'BEGIN { exit !(p > -30) }' && clip_heard=1
        ;;
      *'"event":"input.playback"'*) ;;
      *'"event":"pipeline.stats"'* | *'"event":"engine.heartbeat"'* | \
        *'"event":"engine.metrics"'* | *'"event":"engine.log"'*) ;;
      *) echo "$line" ;;
    esac
    [[ $line == *'"event":"capabilities.ready"'* ]] && ready_seen=1
    [[ -n $pattern && $line == *$pattern* ]] && return 0
  done
  [[ -z $pattern ]]
}

# Sends a request and waits for its answer (left in $line); fails the demo
# when refused.
call() {
  local id=$1 command=$2 params=$3
  send "{\"type\":\"request\",\"id\":\"$id\",\"command\":\"$command\",\"params\":$params}"
  pump "\"id\":\"$id\"" 30 || fail "no answer to $command"
  [[ $line != *'"success":false'* ]] || fail "$command was refused"
}

call hello engine.hello '{"protocolVersion":1,"client":"demo"}'
call format production.configure "{\"width\":$width,\"height\":$height,\"fps\":30}"
call signal-1 input.addTestSignal "{\"inputId\":\"bars\",\"width\":$width,\"height\":$height,\"pattern\":\"smpte\"}"
call signal-2 input.addTestSignal "{\"inputId\":\"ball\",\"width\":$width,\"height\":$height,\"pattern\":\"ball\"}"
call tone audio.addSource '{"sourceId":"tone","testTone":{"frequency":440,"volume":0.3}}'
call file input.addFile "{\"inputId\":\"clip\",\"path\":\"$clip\",\"loop\":true,\"paused\":false}"
pump '"inputId":"clip"*"state":"live"' 30 || fail "the clip never went live"
call clip-sound audio.addSource '{"sourceId":"clip","input":"clip"}'
call program production.setProgram '{"inputId":"bars","transition":"fade","durationMs":1000}'
call overlay production.setOverlays '{"program":[{"inputId":"ball","x":0.5,"y":0.5,"width":0.5,"height":0.5},{"inputId":"clip","x":0,"y":0,"width":0.5,"height":0.5}]}'
call state production.getState '{}'
# Each input's box on Program and whether it is a Program overlay; the clip's
# playback.
node -e 'for (const i of JSON.parse(process.argv[1]).result.inputs)
  console.log(`box: ${i.id} on Program at ${JSON.stringify(i.rect)}, overlay ${i.overlay.program}` +
    (i.playback ? `, playback ${JSON.stringify(i.playback)}` : ""))' "$line"
[[ $line == *'"id":"clip"'*'"loop":true'* ]] || fail "the clip does not loop"

echo "== waiting for the encoder tests (capabilities.ready)"
((ready_seen)) || pump '"event":"capabilities.ready"' 120 || fail "the encoders were never tested"

echo "== recording Program with the program mix to $file for $record_seconds s"
call record recording.start "{\"recordingId\":\"program\",\"path\":\"$file\"}"
pump '"state":"recording"' 30 || fail "the recording never started"
log_at_start=$(wc -l <"$engine_log")
pump '' "$record_seconds"
((clip_heard)) || fail "the clip's sound never reached the mix"
echo "== the clip's tone was in the program mix"
call stop recording.stop '{"recordingId":"program"}'
pump '"state":"stopped"' 30 || fail "the recording never stopped"
slowed=$(tail -n +"$((log_at_start + 1))" "$engine_log" | grep -c 'Program slowed' || true)
# Its last statistics come right after.
pump '"event":"recording.stats"' 5 || true

call bye engine.shutdown '{}'
exec {to_engine}>&-
pump '' 10 || true
wait "$engine_pid" && status=0 || status=$?
echo "== engine exited with $status"
((status == 0)) || fail "the engine exited with $status"

echo "== gst-discoverer-1.0 $file"
found=$(gst-discoverer-1.0 -v "$file") || fail "gst-discoverer-1.0 couldn't read the file"
echo "$found" | grep -E '^\s*(container|video|audio) #|^\s*Duration:'
bytes=$(stat -c %s "$file")
duration=$(echo "$found" | sed -n 's/^\s*Duration: \([0-9:.]*\).*/\1/p' | head -1)
duration_s=$(echo "$duration" | awk -F: '{ printf "%.3f", $1 * 3600 + $2 * 60 + $3 }')
echo "== $bytes bytes, $duration_s s (the engine counted $last_duration_ms ms)"

echo "$found" | grep -qE '^\s*video #[0-9]+: video/x-h264.*width=\(int\)'"$width"',.*height=\(int\)'"$height" ||
  fail "no H.264 video track of ${width}x$height"
echo "$found" | grep -qE '^\s*audio #[0-9]+: audio/mpeg.*mpegversion=\(int\)4' || fail "no AAC track"
((bytes > 100000)) || fail "the file is too small ($bytes bytes)"
# Within a second of what the engine counted: its last picture's time, while
# the file also holds that picture's own length and the sound after it.
awk -v d="$duration_s" -v want="$record_seconds" -v counted="$last_duration_ms" 'BEGIN {
  exit !(d >= want - 0.5 && d <= want + 5 && (d - counted / 1000) ^ 2 <= 1)
}' || fail "the duration $duration_s s is wrong (recorded about $record_seconds s, the engine counted $last_duration_ms ms)"
# Every picture of the video track, by demuxing the file.
pictures=$(gst-launch-1.0 -v filesrc location="$file" ! qtdemux name=d d.video_0 ! fakesink silent=false \
  2>/dev/null | grep -c 'last-message = chain' || true)
echo "== $pictures pictures in $duration_s s; $slowed \"Program slowed\" warnings while it recorded"
awk -v n="$pictures" -v d="$duration_s" 'BEGIN { exit !(n >= 0.97 * d * 30) }' ||
  fail "the file holds $pictures pictures, fewer than 97% of $duration_s s at 30 fps"
((slowed == 0)) || fail "Program slowed while it recorded (see $engine_log)"
echo "== the demo recorded $file: H.264 ${width}x$height and AAC, $duration_s s"
