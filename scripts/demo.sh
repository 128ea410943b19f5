#!/usr/bin/env bash
# The engine's main job, as far as it exists: its version, then the engine
# over stdio until its input closes, with its JSON log lines.
set -euo pipefail
build=${1:-build}
engine="$build/media-engine/tolvan-media-engine"
echo "== $engine --version"
"$engine" --version
