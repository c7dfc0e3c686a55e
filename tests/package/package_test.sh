#!/usr/bin/env bash
# The installation and the Debian package of kavrel-studio:
#   1. `cmake --install` into a staging folder puts the program, its desktop entry and its icon in place;
#   2. cpack builds the .deb with the run-time dependencies and the same three files, the binary stripped;
#   3. as root (or with sudo that asks no password) the package is installed with dpkg, and
#   4. the installed program starts in browser mode on a free loopback port, answers its health
#      route, prints its launch link, hands the link to xdg-open and ends with status 0 on SIGTERM.
# Exit status 77 (skipped): steps 3 and 4 cannot run here. Whatever happens, the trap removes the
# package again (only when this script installed it) and the temporary folder.
#
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail

build=$1
source_dir=$2
version=$3

work=$(mktemp -d)
as_root=()
installed_package=0
app_pid=

cleanup() {
  local status=$?
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    kill -KILL "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  if [ "$installed_package" = 1 ]; then
    if ! "${as_root[@]}" dpkg -r kavrel-studio >"$work/remove.log" 2>&1; then
      cat "$work/remove.log" >&2
    fi
    if [ "$(package_status)" = installed ]; then
      echo "FAIL: the package kavrel-studio is still installed after dpkg -r" >&2
      status=1
    fi
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Prints what went wrong and the files that show why, then ends the test.
fail() {
  echo "FAIL: $1" >&2
  shift
  for file in "$@"; do
    [ -s "$file" ] || continue
    echo "---- ${file##*/}" >&2
    cat "$file" >&2
  done
  exit 1
}

package_status() {
  dpkg-query -W -f='${db:Status-Status}' kavrel-studio 2>/dev/null || true
}

# A PNG's width and height from its IHDR chunk, as "WIDTHxHEIGHT"; empty for anything else.
png_size() {
  local file=$1
  [ "$(head -c 8 "$file" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || return 0
  od -An -tu1 -j 16 -N 8 "$file" |
    awk '{ printf "%dx%d", (($1 * 256 + $2) * 256 + $3) * 256 + $4, (($5 * 256 + $6) * 256 + $7) * 256 + $8 }'
}

# The three installed files below ROOT (a prefix such as /usr): the program, its desktop entry whose
# Exec and Icon name them, and the 128×128 icon.
check_installed_files() {
  local root=$1
  local binary=$root/bin/kavrel-studio
  local desktop=$root/share/applications/kavrel-studio.desktop
  local icon=$root/share/icons/hicolor/128x128/apps/kavrel-studio.png
  if [ ! -f "$binary" ] || [ ! -x "$binary" ]; then fail "$binary is missing or not executable"; fi
  [ "$(head -c 4 "$binary" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || fail "$binary is not an ELF program"
  [ -f "$desktop" ] || fail "$desktop is missing"
  if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$desktop" >"$work/validate.log" 2>&1 || fail "the desktop entry does not validate" "$work/validate.log"
  else
    echo "note: desktop-file-validate is not installed; the desktop entry is not validated"
  fi
  grep -qx 'Exec=kavrel-studio' "$desktop" || fail "the desktop entry does not start kavrel-studio" "$desktop"
  grep -qx 'Icon=kavrel-studio' "$desktop" || fail "the desktop entry does not name the icon kavrel-studio" "$desktop"
  [ -f "$icon" ] || fail "$icon is missing"
  cmp -s "$icon" "$source_dir/src/web/kavrel-logo.png" || fail "$icon is not the program's logo"
  local size
  size=$(png_size "$icon")
  [ "$size" = 128x128 ] || fail "$icon is not a 128x128 PNG (${size:-not a PNG})"
}

# The listening socket of a port that nothing answers on; picked outside the ephemeral range so a
# client connection does not hold it.
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  fail "no free port found on 127.0.0.1"
}

echo "== cmake --install into a staging folder"
stage=$work/stage
cmake --install "$build" --prefix "$stage" >"$work/install.log" 2>&1 || fail "cmake --install failed" "$work/install.log"
check_installed_files "$stage"

echo "== cpack: the Debian package"
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || fail "cpack failed" "$work/cpack.log"
deb=$work/pkg/kavrel-studio_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "cpack made no ${deb##*/}; the package folder holds: $(ls "$work/pkg" | tr '\n' ' ')" "$work/cpack.log"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The package names of the Depends field, one per line, without versions and alternatives' bars.
dependency_names=$(tr ',|' '\n\n' <<<"$depends" | sed -e 's/(.*)//' -e 's/^ *//' -e 's/ *$//' | grep -v '^$' || true)
depends_on() { grep -qx "$1" <<<"$dependency_names"; }
if ! depends_on libwebkit2gtk-4.1-0 && ! { depends_on libc6 && depends_on libsqlite3-0; }; then
  fail "Depends names neither libwebkit2gtk-4.1-0 nor libc6 and libsqlite3-0 (the shared libraries): $depends"
fi
for program_package in ffmpeg xdg-utils zenity; do
  depends_on "$program_package" || fail "Depends does not name $program_package: $depends"
done

dpkg-deb -c "$deb" | awk '{ print $NF }' >"$work/contents.txt"
for path in ./usr/bin/kavrel-studio ./usr/share/applications/kavrel-studio.desktop \
            ./usr/share/icons/hicolor/128x128/apps/kavrel-studio.png; do
  grep -qxF "$path" "$work/contents.txt" || fail "the package does not hold $path" "$work/contents.txt"
done
# The files themselves, unpacked: the same checks as the staging folder, and no debug sections left.
dpkg-deb -x "$deb" "$work/unpacked"
check_installed_files "$work/unpacked/usr"
readelf -S "$work/unpacked/usr/bin/kavrel-studio" >"$work/sections.txt"
if grep -q '\.debug_' "$work/sections.txt"; then
  fail "the packaged program is not stripped"
fi

echo "== dpkg -i and a start of the installed program"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
  else
    echo "skipped: installing the package needs root or sudo without a password"
    exit 77
  fi
fi
existing=$(package_status)
if [ -n "$existing" ] && [ "$existing" != not-installed ]; then
  echo "skipped: a package kavrel-studio is already on this machine ($existing); it is left as it is"
  exit 77
fi
installed_package=1
"${as_root[@]}" dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed" "$work/dpkg.log"
[ "$(package_status)" = installed ] || fail "dpkg -i left the package $(package_status)" "$work/dpkg.log"
check_installed_files /usr

# A stand-in for the default browser: it records the link it is given.
mkdir -p "$work/bin" "$work/local" "$work/home"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/xdg-open.args"
EOF
chmod +x "$work/bin/xdg-open"

port=$(free_port)
unreachable=http://127.0.0.1:9
env -u DISPLAY -u WAYLAND_DISPLAY \
  LOCALAPPDATA="$work/local" HOME="$work/home" KVR_PORT="$port" PATH="$work/bin:$PATH" \
  KVR_BINANCE_WS_URL=ws://127.0.0.1:9 KVR_BINANCE_REST_URL=$unreachable KVR_MOEX_ISS_URL=$unreachable \
  KVR_BLACKBOX_URL=$unreachable KVR_UPDATE_URL=$unreachable \
  /usr/bin/kavrel-studio >"$work/stdout.txt" 2>"$work/stderr.txt" &
app_pid=$!
outputs=("$work/stdout.txt" "$work/stderr.txt")

# Has the program ended? A child that exited stays a zombie until waited for.
has_ended() {
  local state
  state=$(sed 's/.*) //' "/proc/$app_pid/stat" 2>/dev/null | cut -d' ' -f1 || true)
  [ -z "$state" ] || [ "$state" = Z ]
}

health=
for _ in $(seq 1 100); do
  has_ended && fail "the installed program ended before it answered /api/health" "${outputs[@]}"
  health=$(curl -s --max-time 2 "http://127.0.0.1:$port/api/health" || true)
  grep -q '"app": *"KavrelStudio"' <<<"$health" && break
  health=
  sleep 0.2
done
[ -n "$health" ] || fail "no health answer naming KavrelStudio on port $port within 20 s" "${outputs[@]}"

link_pattern="^Kavrel Studio ${version//./\\.}: http://127\\.0\\.0\\.1:$port/launch/[^[:space:]/]+\$"
link=$(grep -E "$link_pattern" "$work/stdout.txt" || true)
[ -n "$link" ] || fail "standard output has no line 'Kavrel Studio $version: http://127.0.0.1:$port/launch/<token>'" "${outputs[@]}"
link=${link#*: }
for _ in $(seq 1 50); do
  [ -s "$work/xdg-open.args" ] && break
  sleep 0.2
done
grep -qxF "$link" "$work/xdg-open.args" 2>/dev/null ||
  fail "the launch link was not handed to xdg-open within 10 s" "${outputs[@]}" "$work/xdg-open.args"

kill -TERM "$app_pid"
for _ in $(seq 1 50); do
  has_ended && break
  sleep 0.2
done
has_ended || fail "the program did not end within 10 s of SIGTERM" "${outputs[@]}"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "the program ended with status $status after SIGTERM" "${outputs[@]}"
echo "the installed program served port $port and ended cleanly"
