#!/bin/bash
# Every module names only what it declares: a file of src/ may include the
# folders of its own module and of the modules it depends on, directly or
# through them, as the qarn_module declarations of src/CMakeLists.txt say
# (DIRS and HEADERS are a module's folders, DEPS its dependencies). A file
# belongs to the module whose folder is the longest one holding it; the
# program's entry (src/*.cpp) assembles everything and is not checked.
# Prints every include that breaks it and fails.
set -u
cd "${1:?usage: layer_includes_test.sh SOURCE_DIR}"
[[ -f src/CMakeLists.txt ]] || { echo "no src/CMakeLists.txt in $PWD"; exit 1; }

# "name dir... : dep..." per declaration; comments dropped, lines joined.
declarations=$(sed -e 's/#.*//' src/CMakeLists.txt | tr '\n' ' ' |
  grep -oE 'qarn_module\([^)]*\)' |
  sed -E 's/^qarn_module\(//; s/\)$//' |
  awk '{
    dirs = ""; deps = ""; mode = ""
    for (i = 2; i <= NF; i++) {
      if ($i ~ /^(DIRS|HEADERS|DEPS|FILES)$/) mode = $i
      else if (mode == "DIRS" || mode == "HEADERS") dirs = dirs " " $i
      else if (mode == "DEPS" && $i ~ /^qarn_/) deps = deps " " $i
    }
    print $1 dirs " :" deps
  }')
[[ -n $declarations ]] || { echo "no qarn_module declaration found in src/CMakeLists.txt"; exit 1; }

declare -A dir_module deps
while read -r name rest; do
  for d in ${rest%%:*}; do dir_module[$d]=$name; done
  deps[$name]=${rest#*:}
done <<<"$declarations"

# The module of a folder under src/ into $module: the declared folder that is
# its longest prefix (none: empty).
module_of() {
  local d=$1
  module=
  while :; do
    [[ -n ${dir_module[$d]+x} ]] && { module=${dir_module[$d]}; return; }
    [[ $d == */* ]] || return 0
    d=${d%/*}
  done
}

# A module, its dependencies, theirs, and so on.
declare -A closure
reach() {
  local name=$1 seen=" $1 " queue=($1) d
  while ((${#queue[@]})); do
    for d in ${deps[${queue[0]}]-}; do
      [[ $seen == *" $d "* ]] && continue
      seen+="$d "
      queue+=("$d")
    done
    queue=("${queue[@]:1}")
  done
  closure[$name]=$seen
}
for name in "${!deps[@]}"; do reach "$name"; done

status=0
while read -r file inc; do
  [[ $inc == */* ]] || continue                 # a file beside it
  [[ -d src/${inc%%/*} ]] || continue           # not one of ours
  folder=${file#src/}
  [[ $folder == */* ]] || continue              # the program's entry
  module_of "${folder%/*}"
  own=$module
  if [[ -z $own ]]; then
    echo "$file: no qarn_module in src/CMakeLists.txt declares its folder"
    status=1
    continue
  fi
  module_of "${inc%/*}"
  if [[ -z $module ]]; then
    echo "$file includes $inc: no qarn_module declares its folder"
    status=1
  elif [[ ${closure[$own]} != *" $module "* ]]; then
    echo "$file includes $inc: $own does not depend on $module"
    status=1
  fi
done < <(grep -rE --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.in' \
           '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src |
         sed -E 's/^([^:]*):[^"]*"([^"]+)".*/\1 \2/')
exit $status
