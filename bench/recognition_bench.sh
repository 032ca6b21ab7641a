#!/usr/bin/env bash
# The recognition benchmarks on a release build (see bench/README.md):
#
#   bash bench/recognition_bench.sh engine  [bench_ocr options]      engine beside tesseract
#   bash bench/recognition_bench.sh long    [bench_ocr options]      pages of long lines, whole and in pieces
#   bash bench/recognition_bench.sh dense   [bench_ocr options]      dense pages of 14-16 px prose beside tesseract
#   bash bench/recognition_bench.sh capture [bench_capture options]  the capture flows' share
#   bash bench/recognition_bench.sh overlay [bench_overlay options]  a zone's drag to its first translated box
#                                                                      (--open: a shortcut to the overlay's first frame)
#   bash bench/recognition_bench.sh process [RUNS] [IMAGE]             the whole qarn-ocr process and tesseract's,
#                                                                      in turn, on the 1080p screen of 60 lines
#
# Installs Debian's tesseract when it is missing (only these benchmarks
# compare with it; the tests do not need it), builds the release benchmarks
# into build/release (or QARN_BENCH_BUILD) and runs the capture benchmark on
# a virtual 1920x1080 display. The overlay benchmark runs the whole program
# there inside a private session bus with an unlocked keyring and fresh XDG
# folders and HOME, as the test command does.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QARN_BENCH_BUILD:-$here/build/release}"
suite="${1:-}"
[[ $# -gt 0 ]] && shift

missing=()
[[ $suite == overlay ]] || for p in tesseract-ocr tesseract-ocr-eng; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if [[ $suite == overlay ]]; then
  cmake --build "$build" -j4 --target bench_overlay
  home="$(mktemp -d)"
  trap 'rm -rf "$home"' EXIT
  mkdir -p "$home"/{config,data,cache,state,runtime} && chmod 700 "$home/runtime"
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" \
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash -c '
      set -euo pipefail
      eval "$(echo | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
      export GNOME_KEYRING_CONTROL
      exec "$@"
    ' _ "$build/bench/bench_overlay" "$@"
  exit
fi
if [[ $suite == process ]]; then
  cmake --build "$build" -j4 --target bench_ocr qarn-ocr qarn_ocr_engine_module
  runs="${1:-7}"
  image="${2:-}"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  if [[ -z $image ]]; then
    "$build/bench/bench_ocr" --render "$work"
    image="$work/screen-60-lines.png"
  fi
  # Wall time and peak RSS of one process, from time -v.
  measure() {
    /usr/bin/time -v "$@" >/dev/null 2>"$work/time" || { cat "$work/time" >&2; exit 1; }
    awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i] }
                /Maximum resident set size/ { kb = $2 }
                END { printf "%.3f %.1f\n", s, kb / 1024 }' "$work/time"
  }
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-4s %10s %10s %10s %10s %7s\n' run "ours s" "ours MiB" "tess s" "tess MiB" ratio
  for ((r = 1; r <= runs; ++r)); do
    read -r ours ours_mb < <(measure "$build/tools/qarn-ocr" "$image")
    read -r tess tess_mb < <(OMP_THREAD_LIMIT=1 measure tesseract "$image" stdout -l eng)
    printf '%-4s %10s %10s %10s %10s %7.2f\n' "$r" "$ours" "$ours_mb" "$tess" "$tess_mb" "$(awk -v a="$ours" -v b="$tess" 'BEGIN { print a / b }')"
  done | tee "$work/pairs"
  sort -n -k6 "$work/pairs" | awk '{ r[NR] = $6; o[NR] = $2; t[NR] = $4; m[NR] = $3 } END {
    printf "median ratio %.2f of %d pairs\n", r[int((NR + 1) / 2)], NR }'
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit
fi
cmake --build "$build" -j4 --target bench_ocr bench_capture
case "$suite" in
  engine) exec "$build/bench/bench_ocr" "$@" ;;
  long) exec "$build/bench/bench_ocr" --long-lines "$@" ;;
  dense) exec "$build/bench/bench_ocr" --dense "$@" ;;
  capture) exec xvfb-run -a -s "-screen 0 1920x1080x24" "$build/bench/bench_capture" "$@" ;;
  *) echo "usage: bash bench/recognition_bench.sh engine|long|dense|capture|overlay [options]" >&2; exit 2 ;;
esac
