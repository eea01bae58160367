#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests
# (ctest), the end-to-end tests over the wire (pytest with Impacket) and a
# bounded fuzzing run of the PDU decoder.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1
scripts/build.sh || exit 1

status=0
(cd build && ctest --output-on-failure -j2 --timeout 300) || status=1

export VTKUSERS_BIN="$PWD/build/src/service/vtkusers"
export VTKUSERS_BUILD="$PWD/build"
export VTKUSERS_CTL="$PWD/build/tools/vtkusersctl/vtkusersctl"
export DCERPC_TESTSERVER="$PWD/build/tests/unit/dcerpc/dcerpc_testserver"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e || status=1

if [ -x fuzz/run.sh ]; then
  fuzz/run.sh "${FUZZ_SECONDS:-60}" || status=1
fi

if [ $status -eq 0 ]; then echo "ALL TESTS PASSED"; else echo "SOME TESTS FAILED"; fi
exit $status
