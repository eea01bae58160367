#!/usr/bin/env bash
# Builds the tree and runs its benchmarks: all of them, or the modules named
# (memberlist, usermachine, dcerpc).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
modules=("$@")
[ ${#modules[@]} -gt 0 ] || modules=(memberlist usermachine dcerpc)
for m in "${modules[@]}"; do
  b="build/bench/$m/vtk_bench_$m"
  [ -x "$b" ] || { echo "no benchmark $m" >&2; exit 1; }
  echo "== $m"
  "$b"
done
