#!/usr/bin/env bash
# Walks through Quillet as a new user meets it, on a virtual screen with a real window manager,
# and saves a screenshot of every step in a folder:
#
#     scripts/walkthrough.sh OUT_DIR [BUILD_DIR]
#
# BUILD_DIR is a built tree (default build-release, the one ./run.sh makes, else build). Steps:
# the first start (licence, settings, the window), a single stamp and its search, an album page and
# "Identify all", the offline demo's search, the stamp kept in the collection and searched again,
# the manual, a file that is no picture, and a search with no recognition server. Everything runs offline: the recognition server on the demo
# catalogue and the stand-in stamp sites of ./run.sh --demo, on ports of its own, in a home folder
# of its own. Everything it starts stops when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:?usage: scripts/walkthrough.sh OUT_DIR [BUILD_DIR]}
mkdir -p "$out"
out=$(realpath "$out")
build=${2:-}
if [ -z "$build" ]; then
  build=build-release
  [ -x "$build/bin/quillet" ] || build=build
fi
build=$(realpath "$build")
[ -x "$build/bin/quillet" ] || { echo "walkthrough: no built Quillet in $build (run ./run.sh or ./test.sh first)" >&2; exit 1; }
for tool in Xvfb openbox xdotool import; do
  command -v "$tool" >/dev/null || { echo "walkthrough: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-walkthrough-XXXXXX")
started=()
stop_all() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT

# A screen of a common laptop's size, and a window manager that decorates and places windows as
# a desktop does.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
started+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"
openbox >"$work/openbox.log" 2>&1 &
started+=($!)
sleep 1

shot() { # NAME: the whole screen as the user sees it
  sleep "${2:-1}"
  import -window root "$out/$1.png"
  echo "walkthrough: $out/$1.png"
}
key() { # KEY...: to the window that has the focus
  xdotool key --clearmodifiers "$@"
}
wait_for_window() { # NAME_PATTERN [SECONDS] [--name | --class]
  for _ in $(seq $((${2:-30} * 10))); do
    xdotool search --onlyvisible "${3:---name}" "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "walkthrough: no window named \"$1\" appeared" >&2
  return 1
}
wait_for_file() { # PATH [SECONDS]
  for _ in $(seq $((${2:-60} * 10))); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "walkthrough: $1 did not appear" >&2
  return 1
}

# The recognition server on the demo catalogue, on a port of its own; the stand-in stamp sites.
catalogue="${XDG_DATA_HOME:-$HOME/.local/share}/quillet/demo-catalogue"
[ -f "$catalogue/catalogue.tsv" ] || QT_QPA_PLATFORM=offscreen "$build/bin/quillet-tool" demo-catalogue "$catalogue" 200
server_port=$((20000 + RANDOM % 20000))
start_server() {
  "$build/bin/quillet-server" --catalogue "$catalogue" --port "$server_port" >>"$work/server.log" 2>&1 &
  server_pid=$!
  started+=($server_pid)
}
start_server
web="$work/web"
mkdir -p "$web"
count=$(grep -vc '^#' "$catalogue/catalogue.tsv")
QT_QPA_PLATFORM=offscreen "$build/bin/quillet-tool" demo-web "$web" "$count" "127.0.0.1:$server_port" 7 >"$web/web.log" 2>&1 &
started+=($!)
for _ in $(seq 100); do grep -q '^listening on' "$web/web.log" && break; sleep 0.1; done
web_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$web/web.log")
[ -n "$web_port" ] || { cat "$web/web.log" >&2; exit 1; }

# Pictures a user brings: a clean catalogue stamp, an album page, a photo, a file that is none.
pictures="$work/pictures"
mkdir -p "$pictures"
first_stamp=$(find "$catalogue" -maxdepth 2 \( -name '*.png' -o -name '*.jpg' \) | sort | head -n 1)
stamp="$pictures/stamp.${first_stamp##*.}"
cp "$first_stamp" "$stamp"
QT_QPA_PLATFORM=offscreen "$build/bin/quillet-tool" scene-pages "$pictures/pages" 1 1 >/dev/null 2>&1 || true
album=$(find "$pictures/pages" \( -name '*.png' -o -name '*.jpg' \) | sort | head -n 1)
echo "This is a letter, not a picture." >"$pictures/letter.jpg"

# A home of its own with nothing in it: a first start, in English.
home="$work/home"
mkdir -p "$home/Documents"
quillet() {
  HOME="$home" XDG_CONFIG_HOME="$home/.config" LANG=C.UTF-8 LANGUAGE= \
    QUILLET_LOCK_FILE="$work/quillet.lock" QUILLET_HOSTS="$web/hosts.cfg" \
    http_proxy="http://127.0.0.1:$web_port" no_proxy="127.0.0.1,localhost" \
    "$build/bin/quillet" "$@"
}

# 1. The first start: the licence, then the settings, then the window.
quillet >"$work/quillet.log" 2>&1 &
started+=($!)
wait_for_window quillet 30 --class # the licence, which has no title of its own
shot 01-first-start-licence 3
key Return # "Accept"
shot 02-first-start-settings 2
key Return # "Ok"
wait_for_window "^Quillet$" 30
shot 03-window-at-first-start 3

# 2. A single stamp, framed where the finder puts it, and its search.
# A list is run on the picture it names: /START alone would search nothing.
quillet "$stamp"
shot 04-single-stamp 3
quillet "$stamp" "/SAVEDATA:$work/stamp-report.html" /START
shot 05-single-stamp-searching 3
wait_for_file "$work/stamp-report.html" 180 || true
shot 06-single-stamp-answer 2
key Escape # a box that says what was not found, if any

# 3. An album page, every stamp outlined; then "Identify all".
if [ -n "$album" ]; then
  quillet "$album"
  shot 07-album-page 3
  quillet "$album" /IDENTIFYALL
  shot 08-identify-all 25
fi

# 4. The offline demo's search: a photographed demo stamp, every site a stand-in.
quillet "$web/photo.png" /SELALL "/SAVEDATA:$work/demo-report.html" /START
wait_for_file "$work/demo-report.html" 180 || true
shot 09-demo-search-answer 2

# 4b. "Add to my collection" under the answer, then the same photo searched again: the program
# itself says "in your collection" above the server's answer. The button lies under the answer, at
# the top of the left column.
window=$(xdotool search --onlyvisible --name "^Quillet$" | head -n 1)
xdotool mousemove --window "$window" 100 165 click 1
shot 09b-added-to-collection 3
quillet "$web/photo.png" /SELALL "/SAVEDATA:$work/demo-report-again.html" /START
wait_for_file "$work/demo-report-again.html" 180 || true
shot 09c-in-your-collection 2

# 5. The manual, in the window's own browser.
key F1
shot 10-manual 4

# 6. A file that is no picture.
quillet "$pictures/letter.jpg"
shot 11-bad-file 2
key Return

# 7. No recognition server: the search says so.
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
quillet "$web/photo.png" /SELALL /START
shot 12-no-server 15
key Return
shot 13-after-no-server 2

echo "walkthrough: screenshots in $out"
