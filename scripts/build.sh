#!/usr/bin/env bash
# scripts/build.sh DIR [cmake options...]: configures (once) and builds into DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
[[ -f "$dir/build.ninja" ]] || cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
