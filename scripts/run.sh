#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ -x build/app/pelmar-app ]; then
  exec build/app/pelmar-app "$@"
fi
cat <<'MSG'
Built the timing core and the companion program build/cli/pelmar-cli.
The desktop program (pelmar-app, the window with its page) is not part of this build yet; this
command will start it once it is. Until then the core can be driven over HTTP on 127.0.0.1 with:
    build/cli/pelmar-cli --ui            (PELMAR_SIMULATE=1 for the simulated modem)
MSG
