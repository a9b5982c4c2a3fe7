#!/usr/bin/env bash
# Installs what is missing, builds, and runs a short example session of the
# helper on a temporary workspace under /var/tmp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
# Only what the session runs; scripts/test.sh builds the rest in the same place.
scripts/build.sh build --target zenlow-quillet --target example_session -DCMAKE_BUILD_TYPE=RelWithDebInfo
workspace=$(mktemp -d /var/tmp/zenlow-example.XXXXXX)
trap 'rm -rf "$workspace"' EXIT
build/tests/example_session build/zenlow-quillet "$workspace"
