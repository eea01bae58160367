#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon in the foreground on
# its defaults (settings /etc/vtkusers/settings.reg, runtime directory
# /run/vtkusers, TCP port 34346). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
exec build/src/service/vtkusers
