#!/usr/bin/env bash
# The engine's main job, as far as it exists today: its version, then the
# engine over stdio driven by a few requests as the app would send them, until
# its input closes. Responses and events go to standard output, the engine's
# JSON log lines to standard error.
set -euo pipefail
build=${1:-build}
engine="$build/media-engine/tolvan-media-engine"

echo "== $engine --version"
"$engine" --version

echo "== the engine over stdio: handshake, ping, clock, then the app goes away"
{
  echo '{"type":"request","id":"1","command":"engine.hello","params":{"protocolVersion":1,"client":"demo"}}'
  echo '{"type":"request","id":"2","command":"engine.ping"}'
  echo '{"type":"request","id":"3","command":"engine.clock"}'
  # Long enough for a heartbeat and a metrics event.
  sleep 2.5
} | TOLVAN_MEDIA_ENGINE_TOKEN=demo "$engine" --ipc stdio --log-level info
echo "== engine exited with $?"
