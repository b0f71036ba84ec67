#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need, then the page
# tests' npm packages from the lock file. Idempotent: runs apt-get update only when
# something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev ca-certificates
  libcpp-httplib-dev libicu-dev libudev-dev libbrotli-dev libssl-dev uuid-dev
  clang libclang-rt-14-dev
  minisign openssl
  python3 tzdata
  chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth openbox xdotool wmctrl x11-utils dbus dbus-x11 librsvg2-bin imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node and npm run the page tests; a machine that already has them (from any source) keeps them.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tests' packages, from the lock file, when what is installed differs from it (so an
# offline start of the program does not need the registry). The tests drive Debian's
# chromium; playwright-core never downloads a browser.
cd "$(dirname "$0")/.."
if ! node -e '
  const want = require("./package-lock.json").packages;
  const have = require("./node_modules/.package-lock.json").packages;
  for (const k of Object.keys(want)) if (k && (!have[k] || have[k].version !== want[k].version)) process.exit(1);
' 2>/dev/null; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
