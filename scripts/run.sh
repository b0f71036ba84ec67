#!/usr/bin/env bash
# Installs what the program needs and is missing, builds the desktop program alone (into
# build-app/, apart from the test build in build/) and starts it. PELMAR_SIMULATE=1 runs it
# against the simulated modem.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh program
bash scripts/build.sh program
exec build-app/app/pelmar-app "$@"
