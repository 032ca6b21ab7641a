#!/bin/bash
# A set-up step whose installer fails says so on its one line, names the log
# file, and the installer's words are in the log, not on the terminal.
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin"
printf '#!/bin/sh\necho "npm ERR! code ETIMEDOUT (from the stand-in)" >&2\nexit 1\n' >"$scratch/bin/npm"
chmod +x "$scratch/bin/npm"

PATH="$scratch/bin:$PATH" QARN_DEPS_DIR="$scratch/deps" QARN_SETUP_LOG="$scratch/setup.log" \
  bash "$here/scripts/setup-ocr.sh" >"$scratch/out" 2>"$scratch/err"
status=$?
fail() { echo "$1"; echo "--- out:"; cat "$scratch/out"; echo "--- err:"; cat "$scratch/err"; echo "--- log:"; cat "$scratch/setup.log"; exit 1; }
((status != 0)) || fail "a failed installer was reported as success"
[[ $(cat "$scratch/out") == "set-up: recognition files: installing... failed" ]] || fail "not one line for the step"
[[ $(cat "$scratch/err") == "set-up: what the installers said is in $scratch/setup.log" ]] || fail "the log is not named"
grep -q "from the stand-in" "$scratch/setup.log" || fail "the installer's words are not in the log"
echo "a failed step says one line and names its log"
