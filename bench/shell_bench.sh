#!/usr/bin/env bash
# The desktop shell beside a minimal WebKitGTK window (see bench/README.md).
#
#   bash bench/shell_bench.sh start  [bench_shell options]   time to main painted
#   bash bench/shell_bench.sh memory [bench_shell options]   idle memory
#
# Builds the release program and the benchmark into build/bench (or
# QARN_BENCH_BUILD), then runs it on a virtual display inside a private
# session bus with an unlocked keyring, as the test command does. Each run of
# a program gets fresh XDG folders and HOME. Options given here come after
# the defaults and override them (for example --runs 3).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QARN_BENCH_BUILD:-$here/build/bench}"
suite="${1:-}"
[[ $# -gt 0 ]] && shift

qarn="$build/src/qarn"
driver="$build/src/bench_shell_driver"
minimal="$build/bench/bench_shell_minimal"
case "$suite" in
  start)
    args=(--runs 11 --warmup 1 --idle 0 --ref minimal "qarn=$qarn" "minimal=$minimal")
    ;;
  memory)
    # 30 s idle: the driver opens its six windows 1.5 s apart after main
    # shows, so the last one has been open for about 15 s when measured.
    args=(--runs 3 --warmup 0 --idle 30 --breakdown --ref minimal "qarn=$qarn" "qarn-all=$driver --open-all"
          "qarn-no-ocr=$driver --no-ocr-warmup" "qarn-snipes=$driver --snipes 5" "minimal=$minimal")
    ;;
  *)
    echo "usage: bash bench/shell_bench.sh start|memory [bench_shell options]" >&2
    exit 2
    ;;
esac

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target qarn bench_shell bench_shell_minimal bench_shell_driver

xvfb-run -a -s "-screen 0 1920x1080x24" \
  dbus-run-session -- bash -c '
    set -euo pipefail
    eval "$(echo | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
    export GNOME_KEYRING_CONTROL
    exec "$@"
  ' _ "$build/bench/bench_shell" "${args[@]}" "$@"
