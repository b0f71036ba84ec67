#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: runs apt-get update only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev ca-certificates
  libcpp-httplib-dev libicu-dev libudev-dev libbrotli-dev libssl-dev uuid-dev
  clang libclang-rt-14-dev
  python3 tzdata
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth openbox xdotool wmctrl x11-utils dbus dbus-x11 librsvg2-bin imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
