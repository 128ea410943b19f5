#!/usr/bin/env bash
# The engine's main job, as far as it exists today: its version, then the
# engine over stdio driven as the app would drive it: the handshake, a
# headless test pattern for a few seconds with its statistics printed as they
# come; then production: two test signals, a cut to the first on Program and
# the second as an overlay in Program's bottom-right quadrant, with the boxes
# production reports for them; then the shutdown. Responses and events go to
# standard output, the engine's JSON log lines to standard error.
set -euo pipefail
build=${1:-build}
engine="$build/media-engine/tolvan-media-engine"

echo "== $engine --version"
"$engine" --version

echo "== the engine over stdio: handshake, a headless test pattern, its statistics, shutdown"
{
  echo '{"type":"request","id":"1","command":"engine.hello","params":{"protocolVersion":1,"client":"demo"}}'
  echo '{"type":"request","id":"2","command":"testPattern.start","params":{"width":1280,"height":720,"fps":30,"output":"headless"}}'
  # A few seconds of pictures: a pipeline.stats event each second.
  sleep 4.5
  echo '{"type":"request","id":"3","command":"pipeline.list"}'
  echo '{"type":"request","id":"4","command":"testPattern.stop"}'
  # Two test signals; a cut to "a" on Program and "b" over its bottom-right
  # quadrant, then where production draws them.
  echo '{"type":"request","id":"5","command":"input.addTestSignal","params":{"inputId":"a","width":1280,"height":720}}'
  echo '{"type":"request","id":"6","command":"input.addTestSignal","params":{"inputId":"b","width":1280,"height":720,"pattern":"ball"}}'
  sleep 2
  echo '{"type":"request","id":"7","command":"production.setProgram","params":{"inputId":"a"}}'
  echo '{"type":"request","id":"8","command":"production.setOverlays","params":{"program":[{"inputId":"b","x":0.5,"y":0.5,"width":0.5,"height":0.5}]}}'
  sleep 1
  echo '{"type":"request","id":"9","command":"production.getState"}'
  echo '{"type":"request","id":"10","command":"engine.shutdown"}'
  # Open until the engine has answered and gone.
  sleep 1
} | TOLVAN_MEDIA_ENGINE_TOKEN=demo "$engine" --ipc stdio --log-level info | while IFS= read -r line; do
  case $line in
    *'"event":"pipeline.stats"'*) echo "stats: $line" ;;
    *'"id":"9"'*)
      # Each input's box on Program and whether it is a Program overlay.
      node -e 'for (const i of JSON.parse(process.argv[1]).result.inputs)
        console.log(`box: ${i.id} on Program at ${JSON.stringify(i.rect)}, overlay ${i.overlay.program}`)' "$line" ;;
    *) echo "$line" ;;
  esac
done
echo "== engine exited with ${PIPESTATUS[1]}"
