#!/usr/bin/env bash
# Fails on an include across a forbidden arrow between the layers:
#   bash tests/layers/check_includes.sh [source-root]
# Each row: a folder, the src/ folders it may include from besides its own,
# and what else it may include: "lua" for the Lua headers, "private" for the
# private headers (*_internal.h) of the other layers it may use. "ports"
# narrows server/ to the two ports it defines (server/*_port.h): the script
# port the server calls scripts by, and the game port scripts call it by.
# Folders not listed (tests/unit, tests/fuzz, bench, src/main.cpp) may
# include anything.
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"

rules=(
  # folder        may include from     also
  "src/util       -                    -"
  "src/net        util                 -"
  "src/script     util,net,server,db   lua,ports"
  "src/server     util,net             -"
  "src/db         util                 -"
  "tools          util,net             -"
  # The test client shares no code with the server, so that a codec fault on
  # one side shows on the other.
  "tests/client   -                    -"
)

bad=0
for rule in "${rules[@]}"; do
  read -r folder allowed also <<<"$rule"
  [ -e "$folder" ] || continue
  own=${folder#src/}
  while IFS=: read -r file line text; do
    [[ "$text" =~ include[[:space:]]*[\<\"]([^\>\"]+) ]] || continue
    target=${BASH_REMATCH[1]}
    case "$target" in
      lua.h | lua.hpp | lualib.h | lauxlib.h | luaconf.h)
        if [[ ",$also," != *,lua,* ]]; then
          echo "$file:$line: $folder may not include the Lua headers (<$target>)"
          bad=1
        fi
        ;;
      util/* | net/* | script/* | server/* | db/*)
        layer=${target%%/*}
        if [ "$layer" != "$own" ] && [[ ",$allowed," != *",$layer,"* ]]; then
          echo "$file:$line: $folder may not include $layer/ (\"$target\")"
          bad=1
        elif [ "$layer" != "$own" ] && [[ "$target" == *_internal.h ]] && [[ ",$also," != *,private,* ]]; then
          echo "$file:$line: $folder may not include the private header \"$target\" of $layer/"
          bad=1
        elif [ "$layer" = server ] && [ "$own" != server ] && [[ ",$also," == *,ports,* ]] &&
             [[ "$target" != server/*_port.h ]]; then
          echo "$file:$line: $folder may use server/ only through its ports (server/*_port.h), not \"$target\""
          bad=1
        fi
        ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include' "$folder" --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' || true)
done

if [ $bad -ne 0 ]; then
  echo "The layers: util uses nothing; net uses util; db uses util; server uses util and net; script uses util, net, db and the server's ports; tools use util and net."
  exit 1
fi
echo "layers: every include keeps to its layer"
