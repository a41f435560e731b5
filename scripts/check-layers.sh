#!/usr/bin/env bash
# Fails when a source file includes a header of a higher layer.
#
# Usage: check-layers.sh [--no-builtin-exceptions] [--allow "LAYER HEADER"]... [ROOT]
#
# Layers, low to high: base, console, settings, smi, image, flash, core. A
# file includes headers of its own layer and lower ones only. include/
# holds the records both images share: every layer may include it, and it
# includes nothing but itself. The launcher stands on its own: base,
# console, include/ and itself. The shell tool stands beside it: base,
# console, the launcher (whose core loading it shares), include/ and
# itself. sim/, tools/, tests/ and bench/ sit above everything and are not
# checked.
#
# Quoted includes are resolved as the compiler does: next to the including
# file, then in include/, then from the root. Angle includes and quoted
# names found nowhere in the tree (gnu-efi, the C++ library) are not ours.
set -euo pipefail

# Includes allowed against the rule, one "LAYER HEADER" a line: any file
# of LAYER may include HEADER. Each is printed when it is used, and an
# entry that no include uses any more fails the check, so the list only
# shrinks.
EXCEPTIONS=()

while [ $# -gt 0 ]; do
  case "$1" in
    --allow)
      [ $# -ge 2 ] || { echo "check-layers: --allow needs \"LAYER HEADER\"" >&2; exit 2; }
      EXCEPTIONS+=("$2")
      shift 2
      ;;
    --no-builtin-exceptions)
      EXCEPTIONS=()
      shift
      ;;
    -h | --help)
      sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "check-layers: unknown option $1 (see --help)" >&2
      exit 2
      ;;
    *) break ;;
  esac
done
ROOT="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
[ -d "$ROOT" ] || { echo "check-layers: $ROOT is not a directory" >&2; exit 2; }
cd "$ROOT"

RANKED=(base console settings smi image flash core)
declare -A RANK=()
for i in "${!RANKED[@]}"; do RANK[${RANKED[$i]}]=$i; done

# The layer of a path relative to the root: its first directory.
layer_of() {
  local top="${1%%/*}"
  [ "$top" = "$1" ] && top=""
  case "$top" in
    base | console | settings | smi | image | flash | core | launcher | shell | include) echo "$top" ;;
    sim | tools | tests | bench) echo "top" ;;
    *) echo "other" ;;
  esac
}

# May a file of layer $1 include a header of layer $2?
allowed() {
  local from="$1" to="$2"
  [ "$to" = "include" ] && return 0
  case "$from" in
    include) return 1 ;;
    launcher) [ "$to" = base ] || [ "$to" = console ] || [ "$to" = launcher ] ;;
    shell)
      [ "$to" = base ] || [ "$to" = console ] || [ "$to" = launcher ] || [ "$to" = shell ]
      ;;
    *)
      [ -n "${RANK[$from]:-}" ] && [ -n "${RANK[$to]:-}" ] && [ "${RANK[$to]}" -le "${RANK[$from]}" ]
      ;;
  esac
}

declare -A USED=()
violations=0
checked=0
while IFS= read -r -d '' file; do
  file="${file#./}"
  from="$(layer_of "$file")"
  dir="$(dirname "$file")"
  checked=$((checked + 1))
  lineno=0
  while IFS= read -r line || [ -n "$line" ]; do
    lineno=$((lineno + 1))
    [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    name="${BASH_REMATCH[1]}"
    header=""
    for candidate in "$dir/$name" "include/$name" "$name"; do
      if [ -f "$candidate" ]; then
        case "$candidate" in
          *..* | *./*) header="$(realpath -m --relative-to=. "$candidate")" ;;
          *) header="$candidate" ;;
        esac
        break
      fi
    done
    [ -n "$header" ] || continue
    to="$(layer_of "$header")"
    allowed "$from" "$to" && continue
    excepted=""
    for entry in "${EXCEPTIONS[@]+"${EXCEPTIONS[@]}"}"; do
      if [ "$entry" = "$from $header" ]; then
        excepted="$entry"
        break
      fi
    done
    if [ -n "$excepted" ]; then
      USED[$excepted]=1
      echo "allowed exception: $file:$lineno includes $header ($from -> $to)"
      continue
    fi
    echo "$file:$lineno: $from includes $header of layer $to"
    violations=$((violations + 1))
  done < "$file"
done < <(find base console settings smi image flash core launcher shell include \
  -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) -print0 2>/dev/null |
  sort -z)

for entry in "${EXCEPTIONS[@]+"${EXCEPTIONS[@]}"}"; do
  if [ -z "${USED[$entry]:-}" ]; then
    echo "exception no longer needed, remove it: $entry"
    violations=$((violations + 1))
  fi
done

if [ "$violations" -ne 0 ]; then
  echo "check-layers: $violations problem(s) in $checked files"
  exit 1
fi
echo "check-layers: $checked files keep their layers"
