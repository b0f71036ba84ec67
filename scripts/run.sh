#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ -x build/app/pelmar-app ]; then
  exec build/app/pelmar-app "$@"
elif [ -x build/cli/pelmar-cli ]; then
  echo "The desktop window is not built yet; starting the companion program with its page server."
  exec build/cli/pelmar-cli --ui "$@"
else
  echo "Built the timing core. The program to start (pelmar-app) is not part of this build yet."
fi
