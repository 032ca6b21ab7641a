#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test through CTest, inside a private session bus with an unlocked keyring
# and a virtual X display, with fresh XDG folders so nothing touches the
# user's own files. Arguments go to ctest (`-R REGEX` runs a subset).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh" --test
build="$here/build/test"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQARN_SANITIZE=ON >/dev/null
cmake --build "$build"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/{data,config,cache,runtime}
chmod 700 "$scratch/runtime"
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/runtime" HOME="$scratch"
# Leaks are reported: the program is resident for days. What is suppressed
# lies inside other projects' libraries, each named in the file with why.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
# GTK's accessibility bridge keeps two strings it made at start and never
# frees them; built without frame pointers, its blocks show to the leak
# checker only as g_malloc's. The tests drive the desktop through X, not
# through accessibility, so the bridge is not loaded.
export NO_AT_BRIDGE=1
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/tests/leaks.supp:print_suppressions=0}"
jobs="${QARN_TEST_JOBS:-$(nproc)}"

xvfb-run -a -s "-screen 0 1920x1080x24" \
  dbus-run-session -- bash -c '
    set -euo pipefail
    # An unlocked login keyring with an empty password, as the Secret Service.
    eval "$(echo | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
    export GNOME_KEYRING_CONTROL
    build="$1" jobs="$2"; shift 2
    cd "$build"
    ctest --output-on-failure --timeout 600 -j "$jobs" "$@"
  ' _ "$build" "$jobs" "$@"
