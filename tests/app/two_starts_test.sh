#!/usr/bin/env bash
# Two starts of the program at the same moment on one home, one of them
# without XDG_RUNTIME_DIR, in both orders, on a display of the test's own
# with openbox: whichever wins, exactly one of the two runs, the other ends
# with 0, and main maps as after a single start, on the monitor where the
# user works (two monitors where Xorg's dummy driver runs, else one).
# SIGTERM then ends it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"
for p in Xvfb openbox xdotool; do command -v "$p" >/dev/null || { echo "needs $p (scripts/setup.sh --test)"; exit 0; }; done
[[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] || { echo "needs a session bus"; exit 0; }
use_scratch

failures=0
running() { kill -0 "$1" 2>/dev/null; }
one_ended() { ! running "$1" || ! running "$2"; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Two 1920x1080 monitors side by side, the pointer on the second one: one
# output spans both, so the pointer reaches every pixel.
second_x=""
if command -v Xorg >/dev/null && command -v xrandr >/dev/null; then
  Xorg -noreset -nolisten tcp -config "$here/../fixtures/xorg-dummy.conf" -logfile "$scratch/xorg.log" \
    -displayfd 3 3> "$scratch/display" > /dev/null 2>&1 &
  pids+=($!)
  within 300 test -s "$scratch/display" || true
  export DISPLAY=":$(head -n1 "$scratch/display" 2>/dev/null)"
  if [[ -s "$scratch/display" ]] &&
     xrandr --fb 3840x1080 --output DUMMY0 --mode 3840x1080 --pos 0x0 --primary > /dev/null 2>&1 &&
     xrandr --setmonitor PRIMARY 1920/508x1080/286+0+0 DUMMY0 > /dev/null 2>&1 &&
     xrandr --setmonitor SECOND 1920/508x1080/286+1920+0 none > /dev/null 2>&1; then
    second_x=1920
  fi
fi
if [[ -z "$second_x" ]]; then
  echo "one monitor (Xorg with the dummy driver did not start): where main opens is not checked"
  : > "$scratch/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$scratch/display" 2>/dev/null &
  pids+=($!)
  within 300 test -s "$scratch/display" || { echo "no display"; exit 1; }
  export DISPLAY=":$(head -n1 "$scratch/display")"
fi
openbox --sm-disable > "$scratch/openbox.log" 2>&1 &
pids+=($!)
xdotool mousemove $((${second_x:-0} + 600)) 300
# On the second monitor (from x 1920), where the pointer is.
main_on_second() {
  local w x
  w="$(xdotool search --onlyvisible --name '^Qarn$' 2>/dev/null | head -n1)" && [[ -n "$w" ]] || return 1
  x="$(xdotool getwindowgeometry --shell "$w" | sed -n 's/^X=//p')"
  [[ -n "$x" && "$x" -ge "$second_x" ]]
}

# first: which start goes first, "with" or "without" XDG_RUNTIME_DIR.
run_case() {
  local first="$1" home="$scratch/$1"
  mkdir -p "$home/runtime"
  chmod 700 "$home" "$home/runtime"
  # Everything from the one home, as a desktop session gives it.
  local base=(env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME)
  local with=("${base[@]}" HOME="$home" XDG_RUNTIME_DIR="$home/runtime" "$QARN")
  local without=("${base[@]}" -u XDG_RUNTIME_DIR HOME="$home" "$QARN")
  local a b
  if [[ "$first" == with ]]; then
    "${with[@]}" > "$home/a.out" 2> "$home/a.err" & a=$!
    "${without[@]}" > "$home/b.out" 2> "$home/b.err" & b=$!
  else
    "${without[@]}" > "$home/a.out" 2> "$home/a.err" & a=$!
    "${with[@]}" > "$home/b.out" 2> "$home/b.err" & b=$!
  fi
  pids+=("$a" "$b")
  within 600 one_ended "$a" "$b" || { say "$first first" "both starts run"; return; }
  local winner loser code
  if running "$a"; then winner="$a" loser="$b"; else winner="$b" loser="$a"; fi
  wait_for_end "$loser" 10
  [[ "$code" == 0 ]] || say "$first first" "the start that did not run ended with ${code:-nothing}"
  within 600 main_shown || {
    say "$first first" "main never mapped"
    for f in "$home"/*.err; do echo "== $f"; cat "$f"; done
  }
  if [[ -n "$second_x" ]] && ! within 100 main_on_second; then
    say "$first first" "main opened away from the pointer's monitor: $(xdotool search --onlyvisible --name '^Qarn$' getwindowgeometry 2>&1 | tr '\n' ' ')"
  fi
  running "$winner" || say "$first first" "no start runs"
  echo "$first first: the start $([[ "$winner" == "$a" ]] && echo 'that went first' || echo 'that went second') runs"
  kill -TERM "$winner" 2>/dev/null || true
  wait_for_end "$winner" 300
  [[ "$code" == 0 ]] || say "$first first" "the running start ended with ${code:-nothing} after SIGTERM"
  within 300 bash -c '! xdotool search --onlyvisible --name "^Qarn$" >/dev/null 2>&1'
}

run_case with
run_case without
exit "$failures"
