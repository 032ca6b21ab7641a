#!/usr/bin/env bash
# The command harness as a person uses it: exact answers for an unknown
# command and a malformed argument, events before the answer, status 0 at
# the end of input; and a snipe of a picture given with --screen, recognised
# with the engine module and files of the build.
set -euo pipefail
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
out="$(printf '%s\n' \
  '{"cmd":"no_such_command"}' \
  '{"cmd":"save_keep_open","args":{}}' \
  '{"cmd":"save_keep_open","args":{"enabled":"yes"}}' \
  '{"cmd":"show_flyout","args":{"x":-1,"y":0,"width":-1,"height":0,"payload":null}}' \
  'not json' \
  | "$HARNESS" --data-dir "$data")"
expected='{"error":"Command no_such_command not found"}
{"error":"invalid args `enabled` for command `save_keep_open`: command save_keep_open missing required key enabled"}
{"error":"invalid args `enabled` for command `save_keep_open`: invalid type: string \"yes\", expected a boolean"}
{"error":"invalid args `width` for command `show_flyout`: invalid value: integer `-1`, expected u32"}
{"error":"harness: each line must be a JSON object with a string member \"cmd\""}'
if [[ "$out" != "$expected" ]]; then
  echo "harness output differs:"; diff <(echo "$expected") <(echo "$out") || true
  exit 1
fi
echo "harness answers as expected"

# ImageMagick's own convert (the one in /usr/local/bin is a stand-in).
/usr/bin/convert -size 600x120 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 40 \
  -fill black -annotate +20+75 'Hello world' "$data/shot.png"
snipe="$(echo '{"cmd":"process_snipe","args":{"x":0,"y":0,"width":600,"height":120}}' \
  | "$HARNESS" --data-dir "$data" --screen "$data/shot.png" 2>/dev/null)"
if ! grep -q '^{"event":"ocr-result","payload":{"full_text":"Hello *world"' <<<"$snipe"; then
  echo "the snipe of --screen was not recognised:"; echo "$snipe" | cut -c1-400
  exit 1
fi
echo "harness recognises the --screen picture"
