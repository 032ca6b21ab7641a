#!/usr/bin/env bash
# The program started with a session bus that takes the connection and never
# answers, on an X11 session and on a Wayland one (whose shortcuts are asked
# of the portal at start): it starts, a second launch brings main up, which
# only the desktop's event loop can do, and once the bus answers after all
# the tray item reaches the notification area; SIGTERM then ends it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"
for p in Xvfb dbus-daemon xdotool /usr/bin/python3; do command -v "$p" >/dev/null || { echo "needs $p"; exit 0; }; done
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
use_scratch

failures=0
registered() { grep -q " $1\$" "$2"; }

run_case() {
  local session="$1" dir="$scratch/$1"
  mkdir -p "$dir"/{data,config,cache,runtime}
  chmod 700 "$dir/runtime"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$dir/display" 2>/dev/null &
  pids+=($!)
  # No service folder: nothing is started on the test's bus.
  echo "<busconfig><type>session</type><listen>unix:path=$dir/real-bus</listen><auth>EXTERNAL</auth>
    <policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>
    <allow own=\"*\"/></policy></busconfig>" > "$dir/bus.conf"
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --print-address=3 3> "$dir/real-address" 2>/dev/null &
  pids+=($!)
  within 300 test -s "$dir/display" -a -s "$dir/real-address" || { say "$session" "no display or bus"; return; }
  export DISPLAY=":$(head -n1 "$dir/display")"
  # The notification area, on the bus as it is once it answers.
  mkfifo "$dir/watcher-in" "$dir/bus-in"
  DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$dir/real-address")" \
    /usr/bin/python3 "$here/../platform/gtk/sn_watcher.py" < "$dir/watcher-in" > "$dir/watcher.out" &
  pids+=($!)
  exec 7> "$dir/watcher-in"
  /usr/bin/python3 "$here/stalled_bus.py" "$dir/bus" "$dir/real-bus" < "$dir/bus-in" > "$dir/bus.out" &
  pids+=($!)
  exec 8> "$dir/bus-in"
  within 200 grep -q '^ready$' "$dir/watcher.out" || { say "$session" "the watcher did not start"; return; }
  within 200 grep -q '^ready$' "$dir/bus.out" || { say "$session" "the stalled bus did not start"; return; }
  local -a env=(DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
                XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir")
  [[ "$session" == wayland ]] && env+=(XDG_SESSION_TYPE=wayland)
  # As a user's session runs it, with GTK's accessibility bridge, which asks
  # the bus as GTK starts (the test command turns it off for the others).
  env -u NO_AT_BRIDGE "${env[@]}" "$QARN" --minimized > "$dir/out.txt" 2> "$dir/err.txt" &
  local qarn=$!; pids+=("$qarn")
  within 600 compgen -G "$dir/data/com.brenwick.qarn/logs/*" >/dev/null || { say "$session" "the program did not start"; cat "$dir/err.txt"; return; }
  # Started minimized: only its event loop shows main at a second launch.
  within 600 test -n "$(descendants "$qarn")" || { say "$session" "no web process"; cat "$dir/err.txt"; return; }
  main_shown && say "$session" "main showed though started minimized"
  env "${env[@]}" "$QARN" > /dev/null 2>&1 || say "$session" "the second launch failed"
  within 600 main_shown || { say "$session" "main never came up: the event loop is held"; cat "$dir/err.txt"; }
  grep -q "did not answer" "$dir/err.txt" || { say "$session" "the tray does not say the bus did not answer:"; cat "$dir/err.txt"; }
  # The program's one connection, made off the loop, is all it asks of the
  # bus: a library's own (GTK's accessibility bridge) waits half a minute.
  local own
  own="$(grep -c "^connection $qarn\$" "$dir/bus.out" || true)"
  [[ "$own" == 1 ]] || say "$session" "the program connected to the silent bus $own times, not once"

  # The bus answers after all: the item reaches the notification area.
  echo answer >&8
  within 300 registered "org.kde.StatusNotifierItem-$qarn-1" "$dir/watcher.out" ||
    { say "$session" "the tray item never registered once the bus answered"; cat "$dir/watcher.out" "$dir/err.txt"; }

  kill -TERM "$qarn"
  local code
  wait_for_end "$qarn" 300
  [[ "$code" == 0 ]] || say "$session" "SIGTERM did not end it with 0 (${code:-still running})"
  exec 7>&- 8>&-
}

run_case x11
run_case wayland
[[ "$failures" == 0 ]] && echo "a session bus that does not answer held no window"
exit "$failures"
