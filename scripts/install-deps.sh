#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the program needs.
# Idempotent: when everything is present it changes nothing and asks no registry.
# Works as root or, for another user, through sudo.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev libssl-dev libcurl4-openssl-dev libre2-dev libx11-dev libxrandr-dev
  # the desktop window
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # video tools, run as child processes
  ffmpeg
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev wrk procps tzdata sqlite3
  # displays for the monitor and recording tests: Xvfb (one monitor) and Xorg with the dummy
  # driver (several monitors, placed with xrandr)
  xvfb x11-xserver-utils libxtst-dev xserver-xorg-core xserver-xorg-video-dummy
  # the browser of the page tests
  chromium
  # opening the launch link in the default browser
  xdg-utils
  # the folder dialog of the storage relocation and the error dialog
  zenity
  # checking the desktop entry of the installation
  desktop-file-utils
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$package")
done
# Node.js and npm run the page tests; a machine that has them from elsewhere keeps its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
