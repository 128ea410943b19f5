#!/usr/bin/env bash
# Runs the tests of a sanitizer build and fails on any sanitizer report.
#
#   run-sanitized-tests.sh <build> address [ctest arguments...]
#       the address + undefined-behaviour build (`make sanitize`): every
#       engine test with leak detection, then the addons' node tests
#   run-sanitized-tests.sh <build> thread [ctest arguments...]
#       the thread build (`make tsan`): the tests of the threaded components
#
# Every sanitized process (test programs, the engines and probe children they
# start, node with the addons) writes its reports to a file of its own under
# <build>/sanitizer-reports, so a report from a child whose standard error a
# test swallows still counts. The reports are printed at the end.
set -euo pipefail
build=${1:?build folder}
kind=${2:?address or thread}
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[[ "$build" == /* ]] || build="$here/$build"
suppressions="$here/scripts/sanitizers"

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

# Sanitized programs run several times slower, and each holds far more
# memory: at most one test per two cores, never more than four.
jobs=$(($(nproc) / 2))
((jobs >= 1)) || jobs=1
((jobs <= 4)) || jobs=4

status=0
case "$kind" in
  address)
    # Two libraries are loaded first into every process of the run:
    # - media-engine/tests/asan's, which keeps Mesa's llvmpipe from handing
    #   its shaders' unwind tables to libgcc: whole-stack unwinding on malloc
    #   (which the leak suppressions need) would otherwise hang the GL thread
    #   in libgcc's unwinder (the reason is in the library's source);
    # - Mesa's driver: EGL unloads it when its last display goes, and the
    #   leak check at exit, which then can no longer read the driver's
    #   globals, reports the blocks they still hold. (Every Mesa driver is
    #   one file here, so this covers a machine with a card too.)
    # The sanitizer's runtime then isn't first in the list of libraries,
    # which it allows when told.
    preload="$build/media-engine/tests/asan/libtolvan-jit-frames.so"
    [[ -f "$preload" ]] || { echo "run-sanitized-tests: $preload is not built" >&2; exit 2; }
    mesa_driver="/usr/lib/$(gcc -print-multiarch)/dri/swrast_dri.so"
    [[ -f "$mesa_driver" ]] && preload="$preload:$mesa_driver"
    export LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}"
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=10:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=0:allocator_may_return_null=1:verify_asan_link_order=0"
    export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 "$@" || status=$?

    shopt -s nullglob
    addon_tests=(zadudi-dadudav-eriri/test/*.test.js tolvan-ndi-addon/test/*.test.js vurava-ravavezi-ruded/test/*.test.js)
    shopt -u nullglob
    if ((${#addon_tests[@]})) && [[ -d "$build/addons" && $# -eq 0 ]]; then
      export TOLVAN_ADDON_DIR="$build/addons"
      export TOLVAN_ENGINE_BINARY="$build/media-engine/tolvan-media-engine"
      export TOLVAN_TEST_TOOLS="$build/media-engine/tests/tools"
      TOLVAN_LEAN_ENV=$("$TOLVAN_TEST_TOOLS/tolvan-registry-env") || status=$?
      export TOLVAN_LEAN_ENV
      # node itself is not sanitized: the address sanitizer's runtime must
      # be loaded before anything else for the addons to load in it.
      LD_PRELOAD="$(g++ -print-file-name=libasan.so)${LD_PRELOAD:+:$LD_PRELOAD}" node --test "${addon_tests[@]}" || status=$?
    fi
    ;;
  thread)
    # GLib, GStreamer and the plug-ins are not instrumented: their own
    # accesses through the sanitizer's interceptors (malloc, free, memcpy,
    # the pthread calls of GRecMutex) synchronise through atomics and queues
    # it cannot see, so only our code's accesses are judged; their locks still
    # order ours.
    # GLib's slice allocator (GstBuffer, GstEvent, GstMessage) hands a freed
    # block to the next allocation without the sanitizer seeing a free: a
    # buffer read on one thread and a new buffer written in the same block
    # on another look like a race. Plain malloc lets it see both.
    export G_SLICE=always-malloc
    export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$suppressions/tsan.supp:ignore_noninstrumented_modules=1:second_deadlock_stack=1:history_size=4:halt_on_error=0"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 \
      -L threaded "$@" || status=$?
    ;;
  *)
    echo "run-sanitized-tests: unknown sanitizer build '$kind'" >&2
    exit 2
    ;;
esac

shopt -s nullglob
found=("$reports"/*)
shopt -u nullglob
if ((${#found[@]})); then
  for report in "${found[@]}"; do
    echo "==== sanitizer report $(basename "$report")"
    cat "$report"
  done
  echo "run-sanitized-tests: ${#found[@]} sanitizer report(s), in $reports" >&2
  status=1
fi
exit "$status"
