# Sourced by the end-to-end scripts that watch what the program started.

# Every process below pid, while it runs.
descendants() {
  local out="" todo="$1" p
  while [[ -n "$todo" ]]; do
    set -- $todo; p=$1; shift; todo="$*"
    for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do out+=" $c"; todo+=" $c"; done
  done
  echo $out
}

# A scratch folder and the processes the script lists in pids, both gone
# when the script ends, however it ends; `also_at_exit` runs between.
also_at_exit() { :; }
use_scratch() {
  scratch="$(mktemp -d)"
  pids=()
  trap 'for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; also_at_exit; end_strays; rm -rf "$scratch"' EXIT
}

# Services a test's own bus started outlive it once the bus is gone (a
# portal back end that lost its bus can run on for minutes), and hold the
# test's output open after it ends. Every process whose environment names
# the scratch folder is one of the test's.
end_strays() {
  local e p
  for e in /proc/[0-9]*/environ; do
    p="${e#/proc/}"; p="${p%/environ}"
    [[ "$p" == "$$" || "$p" == "$BASHPID" ]] && continue
    grep -qzF -- "$scratch" "$e" 2>/dev/null && kill -9 "$p" 2>/dev/null || true
  done
}

# Waits up to $2 tenths of a second for child $1 to end, then sets `code`
# to its exit code, or to nothing while it still runs.
wait_for_end() {
  local pid="$1" n="$2"
  code=""
  for _ in $(seq "$n"); do
    if ! kill -0 "$pid" 2>/dev/null; then wait "$pid" && code=0 || code=$?; return 0; fi
    sleep 0.1
  done
}

# A failed check of a case: said, and counted in `failures`.
say() { echo "$1: $2"; failures=$((failures + 1)); }

# Polls the condition (a command) every 0.1 s for up to $1 tenths.
within() { local n="$1"; shift; for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done; "$@"; }

# Whether main is on the screen, by its title.
main_shown() { xdotool search --onlyvisible --name '^Qarn$' >/dev/null 2>&1; }
