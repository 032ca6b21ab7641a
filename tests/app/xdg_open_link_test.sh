#!/usr/bin/env bash
# The sign-in return link as a bare window-manager session hands it over: on
# a display of its own with openbox and no desktop environment named,
# xdg-open (in its generic mode, which reads the program's desktop entry
# itself) is given a qarn:// link while the program runs minimized; the link
# reaches the running program, which shows its main window, and xdg-open
# reports success.
set -euo pipefail
for tool in openbox xdg-open xvfb-run xdotool; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup.sh --test)"; exit 0; }
done
[[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] || { echo "needs a session bus"; exit 0; }
# A window manager of its own must not meet the other tests' windows.
if [[ -z "${QARN_OWN_DISPLAY:-}" ]]; then
  exec env QARN_OWN_DISPLAY=1 xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi

scratch="$(mktemp -d)"
wm_pid="" qarn_pid=""
cleanup() {
  [[ -n "$qarn_pid" ]] && kill -9 "$qarn_pid" 2>/dev/null || true
  [[ -n "$wm_pid" ]] && kill "$wm_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch"/{data,config,cache,runtime}
chmod 700 "$scratch/runtime"
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/runtime" HOME="$scratch"
unset XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION GNOME_DESKTOP_SESSION_ID KDE_FULL_SESSION \
  MATE_DESKTOP_SESSION_ID LXQT_SESSION_CONFIG BROWSER

openbox --sm-disable > "$scratch/openbox.log" 2>&1 &
wm_pid=$!
"$QARN" --minimized > "$scratch/qarn.log" 2>&1 &
qarn_pid=$!

main_shown() { xdotool search --onlyvisible --classname '^qarn$' >/dev/null 2>&1; }
entry="$XDG_DATA_HOME/applications/com.brenwick.qarn.desktop"
# The instance's lock beside the settings names the socket it listens on.
listening() {
  local sock
  sock="$(head -n 1 "$XDG_DATA_HOME/com.brenwick.qarn/instance.lock" 2>/dev/null)" && [[ -n "$sock" && -S "$sock" ]]
}
for _ in $(seq 600); do
  [[ -f "$entry" ]] && listening && break
  sleep 0.1
done
[[ -f "$entry" ]] || { echo "the program registered no URL scheme"; cat "$scratch/qarn.log"; exit 1; }
listening || { echo "the program never listened"; exit 1; }
! main_shown || { echo "main showed although the program was started minimized"; exit 1; }

rc=0
timeout 60 xdg-open "qarn://auth-callback?code=c0de&state=s" > "$scratch/xdg-open.log" 2>&1 || rc=$?
[[ "$rc" == 0 ]] || {
  echo "xdg-open failed with $rc"; grep '^Exec' "$entry"; cat "$scratch/xdg-open.log"; exit 1
}
for _ in $(seq 300); do main_shown && break; sleep 0.1; done
main_shown || { echo "the link did not reach the running program"; cat "$scratch/qarn.log"; exit 1; }
kill -0 "$qarn_pid" || { echo "the running program ended"; exit 1; }
echo "xdg-open handed the link to the running program"
