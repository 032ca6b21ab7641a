#!/usr/bin/env bash
# The recognition benchmarks on a release build (see bench/README.md):
#
#   bash bench/recognition_bench.sh engine  [bench_ocr options]      engine beside tesseract
#   bash bench/recognition_bench.sh long    [bench_ocr options]      pages of long lines, whole and in pieces
#   bash bench/recognition_bench.sh capture [bench_capture options]  the capture flows' share
#
# Installs Debian's tesseract when it is missing (only these benchmarks
# compare with it; the tests do not need it), builds the release benchmarks
# into build/release (or QARN_BENCH_BUILD) and runs the capture benchmark on
# a virtual 1920x1080 display.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QARN_BENCH_BUILD:-$here/build/release}"
suite="${1:-}"
[[ $# -gt 0 ]] && shift

missing=()
for p in tesseract-ocr tesseract-ocr-eng; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target bench_ocr bench_capture
case "$suite" in
  engine) exec "$build/bench/bench_ocr" "$@" ;;
  long) exec "$build/bench/bench_ocr" --long-lines "$@" ;;
  capture) exec xvfb-run -a -s "-screen 0 1920x1080x24" "$build/bench/bench_capture" "$@" ;;
  *) echo "usage: bash bench/recognition_bench.sh engine|long|capture [options]" >&2; exit 2 ;;
esac
