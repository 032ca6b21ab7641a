#!/bin/bash
# The layer check on a small tree that breaks it: each include that its
# module's declarations do not allow is named, and nothing else.
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=$(bash "$here/layer_includes_test.sh" "$here/../fixtures/layer_includes")
status=$?
want='src/core/c.cpp includes store/s.hpp: qarn_core does not depend on qarn_store
src/engine/e.hpp includes core/c.hpp: qarn_engine_headers does not depend on qarn_core
src/engine/part/p.cpp includes store/s.hpp: qarn_engine_headers does not depend on qarn_store
src/loose/l.hpp: no qarn_module in src/CMakeLists.txt declares its folder
src/store/s.hpp includes windows/w.hpp: qarn_store does not depend on qarn_windows
src/windows/w.hpp includes loose/l.hpp: no qarn_module declares its folder'
got=$(sort <<<"$out")
if [[ $status -eq 0 || $got != "$want" ]]; then
  echo "layer check on the fixture: status $status, said:"
  echo "$got"
  echo "wanted a failure saying:"
  echo "$want"
  exit 1
fi
echo "the layer check names all six faults of the fixture"
