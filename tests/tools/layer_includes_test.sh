#!/bin/bash
# The lowest layers name nothing above them: util only itself; platform
# (with its backends) itself and util; core those and itself. The order of
# the folders is src/CMakeLists.txt's: util, platform, core, then the areas.
# Prints every include that breaks it and fails.
set -u
cd "${1:?usage: layer_includes_test.sh SOURCE_DIR}"
status=0
check() {  # folder, then the folders it may include
  local dir=$1
  shift
  local allowed=" $* "
  while IFS= read -r hit; do
    local file=${hit%%:*} inc
    inc=$(sed -E 's/^[^"]*"([^"]+)".*/\1/' <<<"${hit#*:}")
    case $inc in */*) ;; *) continue ;; esac  # a file beside it
    local top=${inc%%/*}
    [[ -d src/$top ]] || continue             # not one of ours
    if [[ $allowed != *" $top "* ]]; then
      echo "$file includes $inc"
      status=1
    fi
  done < <(grep -rE --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.in' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "src/$dir")
}
check util util
check platform platform util
check core core platform util
exit $status
