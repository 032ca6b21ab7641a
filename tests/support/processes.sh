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
