#!/usr/bin/env bash
# Runs the real app on a virtual X display with a window manager and a tray,
# against the stand-in service, and takes three screenshots: the tray icon
# with the alert of a paused program, the menu panel opened from the icon,
# and the alert once the undo is reported.
#
#   app/tools/xvfb_demo.sh BUILD_DIR OUT_DIR
#
# Needs Xvfb, openbox, trayer, ImageMagick's import and xdotool (Debian:
# xvfb openbox trayer imagemagick xdotool), and a test build of the app,
# which lets QUELLMARK_TEST_APP_SOCKET and QUELLMARK_TEST_SYSTEMCTL point it
# at the stand-ins. Everything it starts is ended when it ends.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
app="$1/app/quellmark"
out="$2"
tools="$(cd "$(dirname "$0")" && pwd)"
[ -x "$app" ] || { echo "no app at $app" >&2; exit 1; }
mkdir -p "$out"
work="$(mktemp -d /tmp/quellmark-demo.XXXXXX)"

pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The service is registered, and a program is paused.
printf '#!/bin/sh\necho enabled\n' > "$work/systemctl"
chmod +x "$work/systemctl"
now=$(($(date +%s) * 1000))
status() {  # $1: pending list, $2: recent entry's status, restored, not_restored
  cat > "$work/status.json.new" <<EOF
{"ok":true,"version":"0.2.1","state":"watching","error":null,"user":"$(id -un)","mode":"protect",
 "protected":["$HOME/Projects","/srv/www"],"sensor":"eslogger","since_ms":$((now - 10800000)),
 "events":48213,"recorded":1290,"pending":$1,
 "recent":[{"id":7,"ts_ms":$((now - 60000)),"actor_label":"Claude Code","command":"rm",
            "reason":"mass_delete","count":50,$2}],
 "backups":[{"root":"$HOME/Projects","ts_ms":$((now - 300000)),"complete":true},
            {"root":"/srv/www","ts_ms":null,"complete":true}]}
EOF
  mv "$work/status.json.new" "$work/status.json"
}
status "[{\"id\":7,\"ts_ms\":$((now - 60000)),\"actor_label\":\"Claude Code\",\"actor_pid\":4711,
  \"command\":\"rm\",\"reason\":\"mass_delete\",\"count\":50,\"window_secs\":10,
  \"samples\":[\"$HOME/Projects/shop/src/cart.ts\",\"/srv/www/index.html\"],\"paused\":[4711,4790]}]" \
  '"status":"paused","restored":null,"not_restored":null'

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1
trayer --edge top --align right --widthtype request --height 26 --SetDockType true \
  --transparent false --tint 0x303030 >"$work/trayer.log" 2>&1 &
pids+=($!)
python3 "$tools/fake_service.py" "$work/quellmark.sock" "$work/status.json" "$work/requests.log" \
  >"$work/service.log" 2>&1 &
pids+=($!)
sleep 1

# A desktop that names itself lets Qt use its icon theme, which has the
# warning sign the tray shows while a program is paused.
XDG_CURRENT_DESKTOP=GNOME QUELLMARK_TEST_APP_SOCKET="$work/quellmark.sock" \
  QUELLMARK_TEST_SYSTEMCTL="$work/systemctl" "$app" >"$work/app.log" 2>&1 &
pids+=($!)
sleep 4
import -window root "$out/tray-and-alert.png"

xdotool mousemove 1268 12 click 1
sleep 1.5
import -window root "$out/menu-panel.png"
xdotool key Escape
sleep 0.5

# "Stop it and undo its changes" is the default button of the active alert.
xdotool search --name "Quellmark paused a program" windowactivate --sync key Return
sleep 1.5
status '[]' '"status":"undone","restored":48,"not_restored":2'
sleep 2.5
import -window root "$out/alert-undone.png"

echo "requests the app sent:"
sort "$work/requests.log" | uniq -c
echo "screenshots in $out; logs in $work"
