#!/usr/bin/env bash
# Replays each fuzz target's corpus, then fuzzes it for a bounded time. Any crash fails the run.
set -euo pipefail
dir=$1
seconds=${2:-30}
src=$(cd "$(dirname "$0")/.." && pwd)/fuzz
shopt -s nullglob
ran=0
for bin in "$dir"/*_fuzz; do
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  [ -d "$src/corpus/$name" ] && cp -r "$src/corpus/$name/." "$corpus/"
  echo "== $name ($seconds s)"
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
  rm -rf "$corpus"
  ran=$((ran + 1))
done
echo "fuzzers run: $ran"
