#!/usr/bin/env bash
# Runs every benchmark of a build folder (its bench/bench_* programs) one after the other.
# Usage: scripts/run-bench.sh <build folder> [arguments passed to every benchmark]
set -euo pipefail
build=${1:?usage: run-bench.sh <build folder> [benchmark arguments]}
shift
shopt -s nullglob
ran=0
failed=0
for bin in "$build"/bench/bench_*; do
  [ -x "$bin" ] && [ -f "$bin" ] || continue
  echo "== $(basename "$bin")"
  runner=()
  # Benchmarks of the updater's window need a display: a private Xvfb unless one is there.
  case "$(basename "$bin")" in
    bench_updater_* | bench_update_job) runner=(bash "$(dirname "$0")/with-xvfb.sh") ;;
  esac
  if ! "${runner[@]}" "$bin" "$@"; then
    echo "== $(basename "$bin") failed" >&2
    failed=$((failed + 1))
  fi
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
  echo "run-bench: no benchmark found in $build/bench (configure with -DUPDATER_BUILD_BENCH=ON)" >&2
  exit 1
fi
echo "benchmarks run: $ran, failed: $failed"
[ "$failed" -eq 0 ]
