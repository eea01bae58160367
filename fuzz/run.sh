#!/bin/sh
# Builds the DCE/RPC fuzz target with clang-14 under AddressSanitizer and
# UndefinedBehaviorSanitizer in its own folder and runs it for a bounded time.
#   fuzz/run.sh [seconds]   (default 60)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
mkdir -p "$out/corpus"
CXX=${CXX:-clang++-14}
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root/src" \
  "$root/src/dcerpc/pdu.cpp" "$root/src/dcerpc/status.cpp" "$root/src/dcerpc/association.cpp" \
  "$root/src/dcerpc/epm.cpp" "$here/dcerpc_fuzz.cpp" -o "$out/dcerpc_fuzz"
# New inputs go to the build folder; the committed seeds are read only.
exec "$out/dcerpc_fuzz" -max_total_time="$seconds" -max_len=70000 -rss_limit_mb=1024 \
  -print_final_stats=1 "$out/corpus" "$here/corpus/dcerpc"
