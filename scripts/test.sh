#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first a plain build,
# then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the fuzz targets briefly and the concurrency tests under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
jobs=$(nproc)

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$jobs"

scripts/build.sh build-sanitize -DCMAKE_BUILD_TYPE=Debug -DZENLOW_SANITIZE=ON -DZENLOW_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# Every fuzz target's corpus was replayed above (fuzz_replay_*); here each runs
# briefly under libFuzzer as well.
scripts/fuzz.sh 10

# ThreadSanitizer over the tests that run threads against each other: eight
# concurrent operations, cancellation (of a grep on the worker pool too), greps
# and globs on the pool against one thread, the sort on the pool, walks with
# directories listed on the pool, the pooled tree copy under cancellation,
# stopped early at its limits and while directories turn into links, the
# pooled manifest walk under cancellation and with files failing, end of input
# with jobs running, the writer under load, removals beside the caller's next
# step and those pending after answers under their bound, and the canary's
# environment runs side by side, and the worker pool's threads ended and
# started again while work is handed out. Only what they need is built: with
# ZENLOW_TSAN the test executables hold only the files of these tests
# (tests/CMakeLists.txt), so first the selection must find every test here that
# it finds in the full build. The server leaves its threads to _exit on a
# fatal error, so thread leaks are not reports; scripts/tsan.supp names what
# the test fixtures bring in.
tsan_tests='^(Framing|Envelope|Dispatch|Shutdown|FileJobs|WritingJobs|ArtifactProtocol)\.|^WriteOps\.Concurrent|^(ArtifactStore|ArtifactPublish)\.Cancel|^Grep\.TimeLimit|^GrepParallel\.|^GlobParallel\.|^PoolSort\.|^WorkerPool\.|^Walk\.|^SearchOps\.Grep|^ParallelTreeCopy(Cancel|Race|Limits)\.|^PooledManifestWalk(Cancel|Limits)\.|^BackgroundRemoval\.|^PendingRemovals\.|^StateDirRemoval\.|^CanaryDriver\.'
scripts/build.sh build-tsan --target integration_tests --target unit_tests \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENLOW_BENCHMARKS=OFF -DZENLOW_TSAN=ON
selected() { ctest --test-dir "$1" -N -R "$tsan_tests" | sed -n 's/^ *Test *#[0-9]*: //p' | sort; }
full=$(selected build)
tsan=$(selected build-tsan)
if [[ -z "$full" || "$tsan" != "$full" ]]; then
  echo "build-tsan lacks tests of the selection (their files belong in TSAN_*_SOURCES, tests/CMakeLists.txt):" >&2
  comm -23 <(echo "$full") <(echo "$tsan") >&2
  exit 1
fi
TSAN_OPTIONS="halt_on_error=1:report_thread_leaks=0:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$tsan_tests"
