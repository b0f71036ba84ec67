#!/usr/bin/env bash
# Installs what is missing, builds the program and starts the desktop program pelmar-app.
# PELMAR_SIMULATE=1 runs it against the simulated modem.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec build/app/pelmar-app "$@"
