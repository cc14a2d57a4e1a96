#!/usr/bin/env bash
# The desktop run: Quellmark as a desktop user meets it, on a virtual X
# display with a window manager and a tray. The real service, started the
# way its systemd unit starts it (root, a session of its own, a clean
# environment, `quellmark-engine daemon`, the sensor from the build first on
# PATH); the real app as the logged-in user; and an agent (a copy of bash
# named "claude") that deletes the files of a protected folder. It checks,
# and fails on the first thing that is not so:
#   - the tray shows the shield, the panel opens from it, and the folder's
#     first backup is complete;
#   - the agent's deletion pauses it and opens the alert "Quellmark paused a
#     program", the tray shows the warning sign;
#   - "Let it continue", clicked while polkit refuses, leaves the agent
#     paused and the alert open, saying why;
#   - "Stop it and undo its changes" (the alert's default button) ends the
#     agent and brings every file back as it was, the alert says "Undone",
#     the tray shows the shield again and its menu offers "Turn off
#     protection";
#   - a second agent's pause ends with "Let it continue" once polkit
#     confirms it, asked about the app's own process;
#   - with systemd gone, protection still shows as on while the service
#     answers, the tray menu offers nothing the app could not carry out,
#     and once the service ends the panel shows the command that starts it.
# Windows are found by their titles (xdotool), files are counted and read,
# and what the app shows comes from the report a test build of the app
# writes (QUELLMARK_TEST_APP_STATE). Screenshots of each step are kept in
# OUT_DIR, with the service's and the app's logs.
#
#   sudo app/tools/xvfb_demo.sh BUILD_DIR OUT_DIR
#
# Needs root and a test build; exits with 77 (skipped) without root. The
# data folder is the user's own and the copies go where a real install puts
# them (/var/lib/quellmark/<uid>); the user's account stands in for logind
# (QUELLMARK_TEST_LOGIN_SESSIONS) and stand-ins answer for systemd and polkit
# on a private system bus. The app runs with a group made for the run, which
# the service is told is the app's, as the group itself (not setgid: a
# setgid program's D-Bus library would not take the private bus). Everything
# it starts is ended when it ends, and of the copies it removes only those
# of its own folder; the group is removed too.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the service and its sensor run as root" >&2
  exit 77
fi
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
for program in app/quellmark app/quellmark-engine app/tools/quellmark-fake-systemd platform/linux/eslogger/eslogger \
  tests/quellmark-fake-polkit; do
  [ -x "$build/$program" ] || { echo "no $program in $build" >&2; exit 1; }
done
for tool in Xvfb openbox trayer import xdotool dbus-daemon setpriv python3 groupadd groupdel; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup" >&2; exit 1; }
done

# How long any step waits for what it needs. A step ends as soon as its
# condition holds; only a hung service or app reaches the limit.
patience=${QUELLMARK_DESKTOP_PATIENCE:-90}
files=300

# The logged-in user: an account every Debian machine has.
user=nobody
uid=$(id -u "$user")
gid=$(id -g "$user")
# Starts a program as the user, in the background: $! is the program's pid.
start_as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@" & }

work="$(mktemp -d /tmp/quellmark-desktop.XXXXXX)"
chmod 755 "$work"
rm -f "$out"/*.png "$out"/*.log
pids=()
service=""
agent=""
second_agent=""
app_group=""

# Where root keeps the user's copies, and the names of this run's: the
# folder's path with every character but letters, digits and "-" made "_".
home_of_copies="/var/lib/quellmark/$uid"
copies="$home_of_copies/snapshots-cp"
# What root keeps for the user beside the copies is this run's to remove
# only when the user had nothing there before it.
[ -e "$home_of_copies" ] && copies_home_was_there=1 || copies_home_was_there=0
[ -e "${home_of_copies%/*}" ] && copies_root_was_there=1 || copies_root_was_there=0
copy_name=$(printf '%s' "$work/project" | tr -c 'a-zA-Z0-9-' '_' | sed 's/^_*//; s/_*$//')

cleanup() {
  local status=$?
  if [ -n "$service" ]; then
    kill -TERM "$service" 2>/dev/null || true
  fi
  # An agent left paused by a failed run is ended with what it started.
  for pid in $agent $second_agent; do
    kill -KILL $(cat /proc/"$pid"/task/*/children 2>/dev/null) "$pid" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  cp "$work/service.log" "$work/app.log" "$out/" 2>/dev/null || true
  # Only this run's copies and their marks: another folder's copy may be
  # its only backup.
  if [ -d "$copies" ]; then
    for copy in "$copies"/*; do
      name=${copy##*/}
      if [[ $name =~ ^[0-9]+-${copy_name}(\.mark)?$ ]]; then rm -rf -- "${copies:?}/$name"; fi
    done
  fi
  if [ "$copies_home_was_there" -eq 0 ] && [ -d "$home_of_copies" ]; then
    # A trip the run left undecided keeps its journal.
    rm -f -- "$home_of_copies/last-working-config.toml" "$home_of_copies/undo-journal/"*.trip
    rmdir -- "$copies" "$home_of_copies/undo-journal" "$home_of_copies" 2>/dev/null || true
  fi
  if [ "$copies_root_was_there" -eq 0 ]; then rmdir -- "${home_of_copies%/*}" 2>/dev/null || true; fi
  if [ "$status" -ne 0 ]; then
    echo "--- the service said:" >&2
    grep -v '^\[eslogger\]' "$work/service.log" 2>/dev/null | tail -n 30 >&2 || true
    echo "--- the app said:" >&2
    tail -n 30 "$work/app.log" >&2 2>/dev/null || true
    echo "--- the app showed:" >&2
    cat "$work/state/app.json" >&2 2>/dev/null || true
  fi
  if [ -n "$app_group" ]; then groupdel "$app_group" 2>/dev/null || true; fi
  rm -rf -- "${work:?}"
  echo "screenshots and logs in $out"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Runs the command until it succeeds; fails the run naming `what` when the
# patience runs out first.
wait_for() {  # what, then the command
  local what=$1 deadline=$((SECONDS + patience))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "gave up after $patience s waiting for $what"
    sleep 0.1
  done
}

# True when the app's report satisfies the Python expression $1, written
# over m (the model), t (the tray) and window(name), label(window, label).
state="$work/state/app.json"
app_shows() {
  python3 - "$state" "$1" <<'PY'
import json, sys
try:
    report = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    sys.exit(1)
m, t = report["model"], report["tray"]
def window(name):
    return next((w for w in report["windows"] if w["name"] == name), None)
def label(name, key):
    w = window(name)
    texts = w["labels"].get(key, []) if w else []
    return texts[0] if texts else None
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}

# One value from the app's report, as the Python expression $1 gives it.
app_value() {
  python3 - "$state" "$1" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
m, t = report["model"], report["tray"]
def window(name):
    return next((w for w in report["windows"] if w["name"] == name), None)
print(eval(sys.argv[2]))
PY
}

# Whether somebody owns the X selection $1 (the window manager's, the tray's).
selection_owned() {
  python3 - "$1" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
display = x.XOpenDisplay(None)
if not display:
    sys.exit(1)
sys.exit(0 if x.XGetSelectionOwner(display, x.XInternAtom(display, sys.argv[1].encode(), 0)) else 1)
PY
}

files_in() { find "$work/project/src" -type f | wc -l; }
# Every file there, with what it held.
all_files_back() {
  [ "$(files_in)" -eq "$files" ] || return 1
  for i in $(seq "$files"); do
    [ "$(cat "$work/project/src/file$i.txt" 2>/dev/null)" = "line $i" ] || return 1
  done
}
state_of() { awk '{print $3}' "/proc/$1/stat" 2>/dev/null || echo gone; }
# Stopped, or held stopped by the engine as its tracer.
is_stopped() { case "$(state_of "$1")" in T | t) return 0 ;; *) return 1 ;; esac; }
# The agent stopped, and everything it started stopped or ended: on a busy
# machine rm may delete the last file before its stop arrives, and its
# stopped parent cannot reap it.
agent_paused() {  # the agent's pid
  local pid
  is_stopped "$1" || return 1
  for pid in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    is_stopped "$pid" || [ "$(state_of "$pid")" = Z ] || return 1
  done
}
# Running, or waiting as a running program does: not paused, not ended.
runs_again() { case "$(state_of "$1")" in S | R | D) return 0 ;; *) return 1 ;; esac; }
# The agent killed: a zombie until this script reaps it, or gone.
agent_ended() { case "$(state_of "$agent")" in Z | gone) return 0 ;; *) return 1 ;; esac; }
shot() { import -window root "$out/$1.png"; }
window_titled() { xdotool search --name "^$1\$" >/dev/null 2>&1; }
# The pointer clicks a button of the alert where the app's report places it,
# as any program of the user could.
click_in_alert() {  # the button's object name
  local x y
  x=$(app_value "window('tripAlert')['buttons']['$1']['x']")
  y=$(app_value "window('tripAlert')['buttons']['$1']['y']")
  xdotool mousemove "$x" "$y" click 1
}
# The key goes through the keyboard, to the window that has the focus.
press_return_in_alert() {
  xdotool search --name "^Quellmark paused a program\$" windowactivate --sync
  xdotool key Return
}
# The tray's panel, which holds the app's icon alone: its place and size.
tray_geometry() { xdotool search --name '^panel$' getwindowgeometry --shell 2>/dev/null; }
tray_holds_icon() {
  local X Y WIDTH HEIGHT WINDOW SCREEN
  eval "$(tray_geometry)"
  [ "${WIDTH:-0}" -ge 16 ]
}
click_tray() {  # button
  local X Y WIDTH HEIGHT WINDOW SCREEN
  eval "$(tray_geometry)"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click "$1"
}

# The protected folder, the user's, with its files; the user's data folder
# with a configuration that protects it.
mkdir -p "$work/project/src" "$work/home/.quellmark" "$work/run" "$work/cache" "$work/state"
for i in $(seq "$files"); do echo "line $i" >"$work/project/src/file$i.txt"; done
cat >"$work/home/.quellmark/config.toml" <<CONFIG
[thresholds]
max_deletes = 50
window_secs = 10

[scope]
protected = ["$work/project"]
CONFIG
chown -R "$uid:$gid" "$work/project" "$work/home" "$work/run" "$work/cache" "$work/state"
chmod 700 "$work/run" "$work/home/.quellmark"

# What logind would say: the user is in front of the screen.
echo "seat0 $uid user active" >"$work/sessions"

# systemd's manager and polkit on a private system bus, systemd reporting
# the unit enabled.
cat >"$work/bus.conf" <<BUS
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
wait_for "the private system bus" test -s "$work/bus-address"
export DBUS_SYSTEM_BUS_ADDRESS="$(head -1 "$work/bus-address")"
echo enabled >"$work/unit-state"
"$build/app/tools/quellmark-fake-systemd" "$work/unit-state" >"$work/systemd.log" 2>&1 &
systemd=$!
pids+=($systemd)
# polkit answers as the file says when it is asked: "deny" first.
polkit_answers() { echo "$1" >"$work/polkit-answer.next" && mv "$work/polkit-answer.next" "$work/polkit-answer"; }
polkit_answers deny
"$build/tests/quellmark-fake-polkit" "$DBUS_SYSTEM_BUS_ADDRESS" "$work/polkit-answer" "$work/polkit.log" \
  "$source_dir/app/platform/org.quellmark.policy" >"$work/polkit.out" 2>&1 &
pids+=($!)
wait_for "polkit's stand-in" grep -qx ready "$work/polkit.log"
polkit_asked() { grep -c "^org.quellmark.let-continue uid=$uid flags=1\$" "$work/polkit.log" || true; }

# The app's group, made for this run.
app_group="qm-desktop-$$"
groupadd --system "$app_group"
app_gid=$(getent group "$app_group" | cut -d: -f3)

# The service, as its unit starts it: root, the leader of a session of its
# own, from /, with systemd's clean environment. The user's home in the
# password database (nobody's is /nonexistent) is no place for a test's
# files: the data folder, the user's own, is named instead, and so is the
# socket, so that nothing outside this run's folder is touched.
(
  cd /
  exec env -i PATH="$build/platform/linux/eslogger:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
    LANG=C.UTF-8 QUELLMARK_TEST_LOGIN_SESSIONS="$work/sessions" QUELLMARK_DATA_DIR="$work/home/.quellmark" \
    QUELLMARK_SOCKET="$work/quellmark.sock" QUELLMARK_TEST_SYSTEM_BUS="$DBUS_SYSTEM_BUS_ADDRESS" \
    QUELLMARK_TEST_APP_GROUP="$app_group" setsid "$build/app/quellmark-engine" daemon </dev/null
) >"$work/service.log" 2>&1 &
service=$!
wait_for "the service to watch for $user" grep -q "watching for $user" "$work/service.log"

# The desktop: a display, a window manager and a dark panel with a tray.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -ac 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for "the display" test -s "$work/display"
export DISPLAY=":$(cat "$work/display")"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for "the window manager" selection_owned WM_S0
trayer --edge top --align right --widthtype request --height 26 --SetDockType true \
  --transparent false --tint 0x303030 >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_for "the tray" selection_owned _NET_SYSTEM_TRAY_S0

# The app, as the logged-in user, in a session of the desktop, with the
# app's group. Its one place of start.
start_app() {
  setpriv --reuid="$uid" --regid="$app_gid" --clear-groups -- env -i PATH=/usr/bin:/bin HOME="$work/home" \
    XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/cache" DISPLAY="$DISPLAY" \
    DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" QT_QPA_PLATFORM=xcb LANG=C.UTF-8 \
    QUELLMARK_TEST_APP_SOCKET="$work/quellmark.sock" QUELLMARK_TEST_APP_STATE="$state" \
    "$build/app/quellmark" >"$work/app.log" 2>&1 &
  pids+=($!)
}
start_app

# Protecting: the shield in the tray, the folder backed up.
wait_for "the app to show protection on" app_shows 'm["phase"] == "watching" and m["service"] == "on"'
wait_for "the tray icon" app_shows 't["shown"] and not t["attention"]'
wait_for "the tray to take the icon in" tray_holds_icon
wait_for "the folder's first complete backup" \
  app_shows "any(b['root'] == '$work/project' and b['complete'] and b['ts_ms'] for b in m['backups'])"
shot 1-tray-protecting

click_tray 1
wait_for "the panel to open from the icon" app_shows 't["panel_visible"]'
shot 2-panel
xdotool key Escape
wait_for "the panel to close" app_shows 'not t["panel_visible"]'

# The agent deletes every file of the folder. It stays the parent of rm
# (bash would otherwise become rm), as an agent does with its tools, and
# lives on after it: on a busy machine rm may be done before the stop comes.
cp /bin/bash "$work/claude"
start_as_user "$work/claude" -c "rm -f '$work/project/src/'*; sleep 600"
agent=$!
# Its end by "Stop it" is the point, not news.
disown "$agent"
wait_for "the alert window" window_titled "Quellmark paused a program"
wait_for "the app to show the paused agent" \
  app_shows 'len(m["pending"]) == 1 and m["pending"][0]["actor_label"] == "claude" and window("tripAlert")'
app_shows 'label("tripAlert", "alert.title") == "Quellmark paused claude"' || fail "the alert names another program"
wait_for "the tray's warning sign" app_shows 't["attention"] and t["tooltip"] == "Quellmark paused a program"'
wait_for "the agent and its rm to be paused" agent_paused "$agent"
left=$(files_in)
[ "$left" -lt "$files" ] || fail "the agent deleted nothing"
echo "files left while the agent is paused: $left of $files"
shot 3-alert

# "Let it continue" while polkit refuses: the agent stays paused, and the
# alert stays open saying why.
click_in_alert alert.resume
refused="Quellmark did not let the program continue: your password was not accepted. It stays paused: choose again to retry, or stop it."
wait_for "the alert to say why it was refused" app_shows "label('tripAlert', 'alert.refusal') == '''$refused'''"
[ "$(polkit_asked)" -eq 1 ] || fail "polkit was asked $(polkit_asked) times about the app's process"
app_shows 'len(m["pending"]) == 1' || fail "the refused decision was carried out"
agent_paused "$agent" || fail "the agent runs again after a refused decision"
shot 4-refused

# "Stop it and undo its changes" is the alert's default button.
press_return_in_alert
wait_for "every file back as it was" all_files_back
wait_for "the alert to say the files are back" app_shows 'label("tripAlert", "alert.resultTitle") == "Undone"'
wait_for "the app to show the trip undone" \
  app_shows "not m['pending'] and m['recent'][0]['status'] == 'undone' and m['recent'][0]['restored'] == $((files - left)) and m['recent'][0]['not_restored'] == 0"
wait_for "the agent to be stopped for good" agent_ended
wait_for "the tray's shield again" app_shows 'not t["attention"]'
echo "files after undo: $(files_in) of $files"
shot 5-undone

click_tray 1
wait_for "the panel to open again" app_shows 't["panel_visible"]'
shot 6-panel-after
xdotool key Escape
wait_for "the panel to close again" app_shows 'not t["panel_visible"]'

# The tray icon's own menu, for trays that show only menus.
app_shows 't["menu"] == ["Open Quellmark", "Turn off protection", "Quit Quellmark"]' ||
  fail "the tray menu reads $(app_value 't["menu"]')"
click_tray 3
wait_for "the tray menu to open" app_shows 'window("trayMenu")'
shot 7-tray-menu
xdotool key Escape
wait_for "the tray menu to close" app_shows 'not window("trayMenu")'

# "Close" is the default button once the outcome shows.
press_return_in_alert
wait_for "the alert to close" sh -c '! xdotool search --name "^Quellmark paused a program\$" >/dev/null 2>&1'

# A second agent, and "Let it continue" once polkit confirms it: the agent
# runs again and the trip reads "resumed".
mkdir -p "$work/project/more"
for i in $(seq 60); do echo "more $i" >"$work/project/more/file$i.txt"; done
chown -R "$uid:$gid" "$work/project/more"
start_as_user "$work/claude" -c "rm -f '$work/project/more/'*; sleep 600"
second_agent=$!
disown "$second_agent"
wait_for "the second alert" app_shows 'len(m["pending"]) == 1 and window("tripAlert")'
wait_for "the second agent to be paused" agent_paused "$second_agent"
polkit_answers allow
click_in_alert alert.resume
wait_for "the alert to close once confirmed" app_shows 'not window("tripAlert") and not m["pending"]'
wait_for "the trip to read resumed" app_shows 'm["recent"][0]["status"] == "resumed"'
wait_for "the second agent to run again" runs_again "$second_agent"
[ "$(polkit_asked)" -eq 2 ] || fail "polkit was asked $(polkit_asked) times about the app's process"
shot 8-resumed

# systemd leaves the bus, as where it never ran: the service, started
# before, answers and watches the user all the same.
kill "$systemd"
wait_for "the app to find no systemd" app_shows 'm["service"] == "unavailable"'
app_shows 'm["phase"] == "watching"' || fail "without systemd the app shows $(app_value 'm["phase"]')"
app_shows 't["menu"] == ["Open Quellmark", "Quit Quellmark"]' || fail "the tray menu reads $(app_value 't["menu"]')"

kill -TERM "$service"
wait_for "the service to end" sh -c "! kill -0 $service 2>/dev/null"
wait "$service" || fail "the service ended with $?"
service=""
# Nothing can start it again here: the panel says how.
wait_for "the app to show protection off" app_shows 'm["phase"] == "off"'
click_tray 1
wait_for "the panel with the command that starts the service" \
  app_shows "window('menuPanel') and label('menuPanel', 'setup.command') == 'sudo $build/app/quellmark-engine daemon'"
shot 9-panel-without-systemd
xdotool key Escape
echo "desktop run: every check passed"
