#!/usr/bin/env bash
# scripts/check_layers.sh [SRC_DIR]: fails when a source file includes a
# header of a folder above its own. The folders from the ground up:
layers=(common sys protocol workspace snapshot shell canary commit server)
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/../src" && pwd)}

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
top=${#layers[@]}  # src/main.cpp stands above every folder

status=0
while IFS= read -r -d '' file; do
  relative=${file#"$src"/}
  folder=${relative%%/*}
  if [[ "$relative" == "$folder" ]]; then
    own=$top
  elif [[ -n "${rank[$folder]+set}" ]]; then
    own=${rank[$folder]}
  else
    echo "src/$relative: folder $folder has no place in the layering" >&2
    status=1
    continue
  fi
  while IFS=: read -r line header; do
    included=${header%%/*}
    [[ "$included" == "$header" ]] && continue  # a header beside the file
    if [[ -z "${rank[$included]+set}" ]]; then
      echo "src/$relative:$line: includes $header, of a folder with no place in the layering" >&2
      status=1
    elif ((rank[$included] > own)); then
      echo "src/$relative:$line: includes $header, a header of a folder above $folder" >&2
      status=1
    fi
  done < <(awk 'match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]*"/) {
                  header = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", header); sub(/"$/, "", header)
                  print FNR ":" header }' "$file")
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
exit $status
