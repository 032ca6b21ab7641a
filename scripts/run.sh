#!/usr/bin/env bash
# Builds the program (release) and runs it on the user's desktop.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$here/build/release" --target qarn
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: the program needs a desktop session." >&2
  echo "To run it without one: xvfb-run -a -s '-screen 0 1920x1080x24' $here/build/release/src/qarn" >&2
  exit 1
fi
exec "$here/build/release/src/qarn" "$@"
