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
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root/src" \
  "$root/src/dcerpc/ndr.cpp" "$root/src/rpc/interfaces.cpp" "$root/src/rpc/enum_reserved.cpp" \
  "$root/src/rpc/old_interface.cpp" "$root/src/rpc/pending_handlers.cpp" \
  "$here/stub_fuzz.cpp" -o "$out/stub_fuzz"
# New inputs go to the build folder; the committed seeds are read only. The
# time is shared: two thirds to the PDU target, one third to the stub target.
mkdir -p "$out/stub-corpus"
"$out/dcerpc_fuzz" -max_total_time=$((seconds * 2 / 3)) -max_len=70000 -rss_limit_mb=1024 \
  -print_final_stats=1 "$out/corpus" "$here/corpus/dcerpc"
exec "$out/stub_fuzz" -max_total_time=$((seconds / 3)) -max_len=20000 -rss_limit_mb=1024 \
  -print_final_stats=1 "$out/stub-corpus"
