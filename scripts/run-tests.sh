#!/usr/bin/env bash
# Runs every test: the engine's GoogleTest suites through CTest, then the
# addons' node tests.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
if compgen -G "addons/*/test/*.test.js" >/dev/null; then
  TOLVAN_ADDON_DIR="$here/$build/addons" node --test addons/*/test/*.test.js
fi
