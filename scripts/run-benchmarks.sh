#!/usr/bin/env bash
# Runs every benchmark; each prints its own floor beside its figures.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/*_bench; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
for s in bench/*.sh; do
  [[ -f "$s" ]] || continue
  echo "== $(basename "$s")"
  bash "$s" "$build"
done
