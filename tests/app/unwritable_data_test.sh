#!/usr/bin/env bash
# The program started as a user whose disk filled up, or whose home is
# read-only, would start it: it runs, a second launch hands over to it, and
# it ends with 0 at SIGTERM. Each data folder is a small file system of the
# test's own (mounting it needs root: without, the test says so and passes).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/processes.sh"
[[ -n "${DISPLAY:-}" ]] || { echo "needs a display"; exit 0; }
[[ "$(id -u)" == 0 ]] || { echo "skipped: mounting a small file system needs root"; exit 0; }
use_scratch
mounts=()
also_at_exit() { for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done; }


failures=0
# how: "full" (no block left, an earlier start's files there) or "read-only".
run_case() {
  local how="$1" dir="$scratch/$1"
  mkdir -p "$dir"/{data,config,cache,runtime}
  chmod 700 "$dir/runtime"
  mount -t tmpfs -o size=512k,mode=0700 tmpfs "$dir/data" || { echo "skipped: mount failed"; return; }
  mounts+=("$dir/data")
  mkdir -m 700 "$dir/data/com.brenwick.qarn"
  printf '{\n  "target_lang": "German"\n}\n' > "$dir/data/com.brenwick.qarn/mirel_focus.json"
  # A full disk has no block for the lock's first words; a read-only folder
  # keeps an earlier start's lock.
  [[ "$how" == full ]] || printf '/gone/qarn-0.sock\n' > "$dir/data/com.brenwick.qarn/instance.lock"
  if [[ "$how" == full ]]; then
    dd if=/dev/zero of="$dir/data/filler" bs=4k 2>/dev/null || true
  else
    mount -o remount,ro "$dir/data"
  fi
  local run=(env XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
             XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir" "$QARN")
  "${run[@]}" --minimized > "$dir/out.txt" 2> "$dir/err.txt" &
  local qarn=$!; pids+=("$qarn")
  for _ in $(seq 600); do
    [[ -n "$(descendants "$qarn")" ]] && break
    kill -0 "$qarn" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "$qarn" 2>/dev/null; then
    echo "$how: the program did not start:"; cat "$dir/err.txt"; failures=$((failures + 1)); return
  fi
  local second=0
  timeout 60 "${run[@]}" "qarn://auth-callback?code=c0de" > /dev/null 2> "$dir/second.txt" || second=$?
  [[ "$second" == 0 ]] || { echo "$how: the second launch ended with $second:"; cat "$dir/second.txt"; failures=$((failures + 1)); }
  kill -TERM "$qarn"
  local code
  wait_for_end "$qarn" 300
  [[ "$code" == 0 ]] || { echo "$how: ended with ${code:-nothing} after SIGTERM:"; cat "$dir/err.txt"; failures=$((failures + 1)); }
  # What it had is still there.
  grep -q '"German"' "$dir/data/com.brenwick.qarn/mirel_focus.json" || { echo "$how: the settings were lost"; failures=$((failures + 1)); }
}

run_case full
run_case read-only
exit "$failures"
