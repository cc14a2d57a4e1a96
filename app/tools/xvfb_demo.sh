#!/usr/bin/env bash
# Runs Quellmark as a desktop user meets it, on a virtual X display with a
# window manager and a tray: the real service, started the way its systemd
# unit starts it (root, `quellmark-engine daemon`, the sensor from the build
# first on PATH), the real app as the logged-in user, and an agent (a copy
# of bash named "claude") that deletes the files of a protected folder. It
# takes screenshots along the way: the tray while protecting, the panel
# opened from the icon, the alert of the paused agent, and the alert once
# "Stop it and undo its changes" has brought the files back.
#
#   sudo app/tools/xvfb_demo.sh BUILD_DIR OUT_DIR
#
# Needs root, a test build, and `scripts/setup demo` (Xvfb, openbox,
# trayer, ImageMagick's import, xdotool). What this machine lacks is played
# by stand-ins that the test build lets in: the user logind would report
# (QUELLMARK_TEST_LOGIN_SESSIONS), systemd's answer that the unit is enabled
# (a stand-in on a private system bus), and the socket and data folder, kept
# in a folder of the demo's own (QUELLMARK_SOCKET, QUELLMARK_DATA_DIR and the
# app's QUELLMARK_TEST_APP_SOCKET) so that nothing outside /tmp changes.
# Everything it starts is ended when it ends.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "the service runs as root: run this with sudo" >&2; exit 1; }
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
for program in app/quellmark app/quellmark-engine app/tools/quellmark-fake-systemd platform/linux/eslogger/eslogger; do
  [ -x "$build/$program" ] || { echo "no $program in $build" >&2; exit 1; }
done

# The logged-in user: an account every Debian machine has.
user=nobody
uid=$(id -u "$user")
gid=$(id -g "$user")
as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }

work="$(mktemp -d /tmp/quellmark-demo.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
wait_for() {  # $1: seconds, then a command that succeeds once ready
  local limit=$(($1 * 10)); shift
  for ((n = 0; n < limit; n++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
files_in() { find "$work/project/src" -type f | wc -l; }

# The protected folder, the user's, with 300 files; the service's data
# folder with a configuration that protects it.
mkdir -p "$work/project/src" "$work/data" "$work/run" "$work/cache" "$work/home"
for i in $(seq 300); do echo "line $i" > "$work/project/src/file$i.txt"; done
chown -R "$uid:$gid" "$work/project" "$work/run" "$work/cache" "$work/home"
chmod 700 "$work/run"
cat > "$work/data/config.toml" <<CONFIG
[thresholds]
max_deletes = 50
window_secs = 10

[scope]
protected = ["$work/project"]
CONFIG

# What logind would say: the user is in front of the screen.
echo "seat0 $uid user active" > "$work/sessions"

# systemd's manager on a private system bus, reporting the unit enabled.
cat > "$work/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=$work/system_bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow user="*"/><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
BUS
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address >"$work/bus-address" 2>"$work/bus.log" &
pids+=($!)
wait_for 5 test -s "$work/bus-address"
export DBUS_SYSTEM_BUS_ADDRESS="$(head -1 "$work/bus-address")"
echo enabled > "$work/unit-state"
"$build/app/tools/quellmark-fake-systemd" "$work/unit-state" >"$work/systemd.log" 2>&1 &
pids+=($!)

# The service, as the unit starts it: systemd makes every service the
# leader of a session of its own (setsid here). The sensor takes the
# processes of the service's own group for the service's own work, so a
# service left in this script's group would not see the agent below.
PATH="$build/platform/linux/eslogger:$PATH" QUELLMARK_TEST_LOGIN_SESSIONS="$work/sessions" \
  QUELLMARK_DATA_DIR="$work/data" QUELLMARK_SOCKET="$work/quellmark.sock" \
  setsid "$build/app/quellmark-engine" daemon >"$work/service.log" 2>&1 &
pids+=($!)
wait_for 20 grep -q "watching for $user" "$work/service.log" || { cat "$work/service.log"; exit 1; }
# The first backup of the folder, which undo restores from.
wait_for 30 sh -c "[ \$(find '$work/data' -path '*snapshots-cp*' -name 'file*.txt' | wc -l) -ge 300 ]" ||
  echo "no complete backup yet" >&2

# The desktop: a display, a window manager, a dark panel with a tray.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -ac 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 5 test -s "$work/display"
export DISPLAY=":$(cat "$work/display")"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1
trayer --edge top --align right --widthtype request --height 26 --SetDockType true \
  --transparent false --tint 0x303030 >"$work/trayer.log" 2>&1 &
pids+=($!)
sleep 1

# The app, as the logged-in user.
as_user env HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/cache" \
  QUELLMARK_TEST_APP_SOCKET="$work/quellmark.sock" "$build/app/quellmark" >"$work/app.log" 2>&1 &
pids+=($!)
sleep 5
import -window root "$out/1-tray-protecting.png"
xdotool mousemove 1268 12 click 1
sleep 1.5
import -window root "$out/2-panel.png"
xdotool key Escape
sleep 0.5

# The agent deletes every file of the folder. It stays the parent of rm
# (bash would otherwise become rm), as an agent does with its tools.
cp /bin/bash "$work/claude"
as_user "$work/claude" -c "rm -f '$work/project/src/'*; true" &
agent=$!
pids+=($agent)
wait_for 20 xdotool search --name "Quellmark paused a program" >/dev/null || echo "no alert window" >&2
sleep 1
echo "files left while the agent is paused: $(files_in) of 300"
import -window root "$out/3-alert.png"

# "Stop it and undo its changes" is the alert's default button.
xdotool search --name "Quellmark paused a program" windowactivate --sync key Return || echo "no alert to answer" >&2
wait_for 20 sh -c "[ \$(find '$work/project/src' -type f | wc -l) -ge 300 ]" || true
sleep 2
echo "files after undo: $(files_in) of 300"
import -window root "$out/4-undone.png"
xdotool mousemove 1268 12 click 1
sleep 1.5
import -window root "$out/5-panel-after.png"

echo "the service said:"
grep -v '^\[eslogger\]' "$work/service.log" | tail -n 20
echo "screenshots in $out; logs in $work"
