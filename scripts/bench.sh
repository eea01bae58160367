#!/usr/bin/env bash
# Runs every benchmark built under build/bench and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in build/bench/*/vtk_bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
