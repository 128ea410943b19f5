#!/usr/bin/env bash
# The engine's main job, as far as it exists today: its version, then the
# engine over stdio driven as the app would drive it: the handshake, a
# headless test pattern for a few seconds with its statistics printed as they
# come, then the shutdown. Responses and events go to standard output, the
# engine's JSON log lines to standard error.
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
  echo '{"type":"request","id":"4","command":"engine.shutdown"}'
  # Open until the engine has answered and gone.
  sleep 1
} | TOLVAN_MEDIA_ENGINE_TOKEN=demo "$engine" --ipc stdio --log-level info | while IFS= read -r line; do
  case $line in
    *'"event":"pipeline.stats"'*) echo "stats: $line" ;;
    *) echo "$line" ;;
  esac
done
echo "== engine exited with ${PIPESTATUS[1]}"
