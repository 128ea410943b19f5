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
# Many tests run real-time engines with encoders of their own: more than four
# at once oversubscribe the machine and their timing no longer means much.
jobs=$(nproc)
((jobs <= 4)) || jobs=4
ctest_status=0
rm -f "$build/Testing/Temporary/LastTestsFailed.log"  # a passing run leaves the last one's
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 || ctest_status=$?
((ctest_status == 0)) || status=$ctest_status

shopt -s nullglob
addon_tests=(zadudi-dadudav-eriri/test/*.test.js tolvan-ndi-addon/test/*.test.js vurava-ravavezi-ruded/test/*.test.js)
shopt -u nullglob
if ((${#addon_tests[@]})); then
  export TOLVAN_ADDON_DIR="${TOLVAN_ADDON_DIR:-$build/addons}"
  # The end-to-end tests start the engine built here under the engine tests'
  # lean registry profile, and run the test tree's helper programs.
  export TOLVAN_ENGINE_BINARY="${TOLVAN_ENGINE_BINARY:-$build/media-engine/tolvan-media-engine}"
  export TOLVAN_TEST_TOOLS="${TOLVAN_TEST_TOOLS:-$build/media-engine/tests/tools}"
  TOLVAN_LEAN_ENV=$("$TOLVAN_TEST_TOOLS/tolvan-registry-env") || status=$?
  export TOLVAN_LEAN_ENV
  node --test "${addon_tests[@]}" || status=$?
fi
# The engine tests' failures again, last: a log cut to its end still names them.
if ((ctest_status)) && [[ -f "$build/Testing/Temporary/LastTestsFailed.log" ]]; then
  echo "== engine tests that failed (number:name):"
  cat "$build/Testing/Temporary/LastTestsFailed.log"
  # And what each printed, cut to its end: it scrolled by mid-run.
  while IFS=: read -r _ name; do
    echo "== the end of what $name printed:"
    awk -v start="\"$name\" start time:" -v end="\"$name\" end time:" \
      'index($0, end) == 1 { on = 0 } on { print } index($0, start) == 1 { on = 1 }' \
      "$build/Testing/Temporary/LastTest.log" | tail -n 120
  done <"$build/Testing/Temporary/LastTestsFailed.log"
fi
exit "$status"
