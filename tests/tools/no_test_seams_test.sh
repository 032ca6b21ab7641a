#!/bin/bash
# The program's libraries and the program hold none of the functions that
# tests drive the desktop with; those live in a library of their own.
set -u
status=0
for f in "$@"; do
  [[ -f $f ]] || { echo "$f: missing"; status=1; continue; }
  if seams=$(nm -C "$f" 2>/dev/null | grep -E ' [TtWw] .*_for_tests\('); then
    echo "$f defines test seams:"
    echo "$seams"
    status=1
  fi
done
((status == 0)) && echo "no test seams in: $*"
exit $status
