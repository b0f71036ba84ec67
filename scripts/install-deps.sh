#!/usr/bin/env bash
# Installs the Debian packages that are missing. Idempotent: runs apt-get update only when
# something is missing.
#
#   install-deps.sh program   what building and running pelmar-app needs: the compiler, CMake,
#                             Ninja, pkg-config, GTK, WebKitGTK and the libraries the program links
#   install-deps.sh [all]     that, and everything the tests need: test and benchmark libraries,
#                             clang for the fuzz targets, chromium, Xvfb and the window tools, Node
#                             and npm, then the page tests' npm packages from the lock file
set -euo pipefail

what=${1:-all}
case "$what" in
  program|all) ;;
  *) echo "usage: $0 [program|all]" >&2; exit 2 ;;
esac

# Every package a pkg_check_modules/find_package of the configure asks for (cpp-httplib brings
# OpenSSL, zlib and Brotli; WebKitGTK brings GTK and gdk-pixbuf); certificates for the timing
# service's HTTPS and time zone data for the time of day.
program_packages=(
  build-essential g++ cmake ninja-build pkg-config
  libfmt-dev nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev libcpp-httplib-dev libicu-dev
  libudev-dev libbrotli-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  ca-certificates tzdata
)
test_packages=(
  git uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  minisign openssl
  python3
  chromium
  xvfb xauth openbox xdotool wmctrl x11-utils dbus dbus-x11 librsvg2-bin imagemagick
)

packages=("${program_packages[@]}")
if [ "$what" = all ]; then
  packages+=("${test_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node and npm run the page tests; a machine that already has them (from any source) keeps them.
if [ "$what" = all ] && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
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

[ "$what" = all ] || exit 0

# The page tests' packages, from the lock file, when what is installed differs from it (so an
# offline run with the packages in place does not need the registry). The tests drive Debian's
# chromium; playwright-core never downloads a browser.
cd "$(dirname "$0")/.."
if ! node -e '
  const want = require("./package-lock.json").packages;
  const have = require("./node_modules/.package-lock.json").packages;
  for (const k of Object.keys(want)) if (k && (!have[k] || have[k].version !== want[k].version)) process.exit(1);
' 2>/dev/null; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
