#!/usr/bin/env bash
# The program as a person ends it: started on the test's display and session
# bus beside a StatusNotifierWatcher of the test's own, its tray item is
# registered, the menu's Quit is clicked as a panel would click it, and the
# program exits with 0, leaving none of its processes behind.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"
[[ -n "${DISPLAY:-}" && -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] || { echo "needs a display and a session bus"; exit 0; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scratch="$(mktemp -d)"
watcher_pid="" qarn_pid=""
cleanup() {
  [[ -n "$qarn_pid" ]] && kill -9 "$qarn_pid" 2>/dev/null || true
  [[ -n "$watcher_pid" ]] && kill "$watcher_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch"/{data,config,cache,runtime}
chmod 700 "$scratch/runtime"

mkfifo "$scratch/watcher-in"
/usr/bin/python3 "$here/../platform/gtk/sn_watcher.py" < "$scratch/watcher-in" > "$scratch/watcher.out" &
watcher_pid=$!
exec 7> "$scratch/watcher-in"
for _ in $(seq 200); do grep -q '^ready$' "$scratch/watcher.out" && break; sleep 0.1; done
grep -q '^ready$' "$scratch/watcher.out" || { echo "the watcher did not start"; exit 1; }

XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" \
  XDG_RUNTIME_DIR="$scratch/runtime" HOME="$scratch" "$QARN" --minimized > "$scratch/qarn.log" 2>&1 &
qarn_pid=$!
item="org.kde.StatusNotifierItem-$qarn_pid-1"
for _ in $(seq 600); do grep -q " $item\$" "$scratch/watcher.out" && break; sleep 0.1; done
grep -q " $item\$" "$scratch/watcher.out" || { echo "the tray item never registered"; cat "$scratch/qarn.log"; exit 1; }

for _ in $(seq 300); do [[ -n "$(descendants "$qarn_pid")" ]] && break; sleep 0.1; done
children="$(descendants "$qarn_pid")"
[[ -n "$children" ]] || { echo "no web process was started"; exit 1; }

# The panel reads the menu and clicks the item labelled Quit.
layout="$(gdbus call --session --dest "$item" --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')"
quit_id="$(grep -oE "<\(([0-9]+), \{[^}]*'label': <'Quit'>" <<<"$layout" | grep -oE '^<\([0-9]+' | tr -dc 0-9)"
[[ -n "$quit_id" ]] || { echo "no Quit item in the menu: $layout"; exit 1; }
gdbus call --session --dest "$item" --object-path /MenuBar --method com.canonical.dbusmenu.Event \
  "$quit_id" clicked '<int32 0>' 0 > /dev/null

wait_for_end "$qarn_pid" 300
[[ -n "$code" ]] || { echo "Quit did not end the program"; exit 1; }
qarn_pid=""
[[ "$code" == 0 ]] || { echo "the program exited with $code"; cat "$scratch/qarn.log"; exit 1; }
left=""
for _ in $(seq 100); do
  left=""
  for c in $children; do kill -0 "$c" 2>/dev/null && left+=" $c"; done
  [[ -z "$left" ]] && break
  sleep 0.1
done
[[ -z "$left" ]] || { echo "processes left behind:$left"; ps -o pid,comm -p ${left// /,}; exit 1; }
echo "Quit ended the program with 0 and left no process behind"
