# Sourced by the set-up scripts. Each step says one line; the installers'
# own output goes to the set-up's log file when there is one
# ($QARN_SETUP_LOG, which scripts/setup.sh sets), else to the terminal.

# The start of a step's line; setup_done or a failure ends it.
setup_step() { printf 'set-up: %s: ' "$1"; }
setup_done() { echo "$1"; }

# Runs an installer; a failure ends the line and names the log.
setup_run() {
  if [[ -z ${QARN_SETUP_LOG:-} ]]; then
    "$@" || { echo "failed"; return 1; }
    return
  fi
  if ! "$@" >>"$QARN_SETUP_LOG" 2>&1; then
    echo "failed"
    echo "set-up: what the installers said is in $QARN_SETUP_LOG" >&2
    return 1
  fi
}
