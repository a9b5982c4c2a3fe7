#!/usr/bin/env bash
# bench/load_test.sh [load_test.py options]: builds the release helper (build/)
# and runs the load test against it: 10,000 mixed requests from eight
# concurrent streams over at least 60 s. Not part of scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
exec python3 bench/load_test.py build/zenlow-quillet "$@"
