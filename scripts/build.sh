#!/usr/bin/env bash
# scripts/build.sh DIR [--target NAME]... [cmake options...]: configures (once)
# and builds into DIR: the named targets, or everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
targets=()
while [[ $# -ge 2 && "$1" == --target ]]; do
  targets+=(--target "$2")
  shift 2
done
[[ -f "$dir/build.ninja" ]] || cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" "${targets[@]}"
