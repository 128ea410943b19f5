#!/usr/bin/env bash
# Runs every test: the engine's GoogleTest suites through CTest, then the
# addons' node tests (outside CTest) against the modules in the build folder.
# Fails when either fails; both always run.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[[ "$build" == /* ]] || build="$here/$build"

status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 || status=$?

shopt -s nullglob
addon_tests=(zadudi-dadudav-eriri/test/*.test.js tolvan-ndi-addon/test/*.test.js vurava-ravavezi-ruded/test/*.test.js)
shopt -u nullglob
if ((${#addon_tests[@]})); then
  export TOLVAN_ADDON_DIR="${TOLVAN_ADDON_DIR:-$build/addons}"
  node --test "${addon_tests[@]}" || status=$?
fi
exit "$status"
