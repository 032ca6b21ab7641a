#!/usr/bin/env bash
# The program on a display and a session bus of the test's own, each taken
# away in turn while it runs: it says why on standard error and in its log
# before it ends (0 after the session bus, as at a logout; 1 after the X
# server), never silently.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"
command -v Xvfb >/dev/null && command -v dbus-daemon >/dev/null || { echo "needs Xvfb and dbus-daemon"; exit 0; }
use_scratch


failures=0
# lose: "bus" or "display"; want: the exit code and the words that say why.
run_case() {
  local lose="$1" want_code="$2" words="$3" dir="$scratch/$1"
  mkdir -p "$dir"/{data,config,cache,runtime}
  chmod 700 "$dir/runtime"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$dir/display" 2>/dev/null &
  local xvfb=$!; pids+=("$xvfb")
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" --print-address=3 3> "$dir/bus-address" > "$dir/bus.log" 2>&1 &
  local bus=$!; pids+=("$bus")
  for _ in $(seq 300); do [[ -s "$dir/display" && -s "$dir/bus-address" ]] && break; sleep 0.1; done
  [[ -s "$dir/display" && -s "$dir/bus-address" ]] || { echo "$lose: no display or bus"; failures=$((failures + 1)); return; }
  DISPLAY=":$(head -n1 "$dir/display")" DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$dir/bus-address")" \
    XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
    XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir" "$QARN" > "$dir/out.txt" 2> "$dir/err.txt" &
  local qarn=$!; pids+=("$qarn")
  # Running: its web process started and its log begun.
  for _ in $(seq 600); do
    [[ -n "$(descendants "$qarn")" ]] && compgen -G "$dir/data/com.brenwick.qarn/logs/*" >/dev/null && break
    sleep 0.1
  done
  [[ -n "$(descendants "$qarn")" ]] || { echo "$lose: the program did not start"; cat "$dir/err.txt"; failures=$((failures + 1)); return; }
  if [[ "$lose" == bus ]]; then kill -9 "$bus"; else kill -9 "$xvfb"; fi
  local code
  wait_for_end "$qarn" 300
  [[ -n "$code" ]] || { echo "$lose: the program ran on"; failures=$((failures + 1)); return; }
  local log; log="$(cat "$dir"/data/com.brenwick.qarn/logs/* 2>/dev/null || true)"
  [[ "$code" == "$want_code" ]] || { echo "$lose: exit code $code, not $want_code"; failures=$((failures + 1)); }
  grep -q "qarn: $words" "$dir/err.txt" || { echo "$lose: standard error does not say \"$words\":"; cat "$dir/err.txt"; failures=$((failures + 1)); }
  grep -q "$words" <<<"$log" || { echo "$lose: the log does not say \"$words\":"; echo "$log"; failures=$((failures + 1)); }
  kill -9 "$xvfb" "$bus" 2>/dev/null || true
}

run_case bus 0 "the session bus closed"
run_case display 1 "lost the connection to the X display"
exit "$failures"
