#!/usr/bin/env bash
# scripts/fuzz.sh SECONDS [TARGET...]: builds the libFuzzer targets with clang
# (build-fuzz) and runs each for SECONDS, as many at once as there are
# processors (FUZZ_JOBS overrides). New inputs collect in build-fuzz/corpus/<target> (seeded from
# fuzz/corpus/<target>), crashing inputs in build-fuzz/findings/. Prints the
# executions per target; fails when any target found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
dir=build-fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [[ ! -f "$dir/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZENLOW_BENCHMARKS=OFF -DZENLOW_FUZZ=ON -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
cmake --build "$dir" --target fuzz_targets

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi
mkdir -p "$dir/findings" "$dir/logs"
run_target() {
  local name=$1 seconds=$2 dir=$3
  mkdir -p "$dir/corpus/$name"
  cp -n fuzz/corpus/"$name"/* "$dir/corpus/$name/" 2>/dev/null || true
  # Each run gets one process; -timeout catches inputs that hang.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/findings/$name-" -print_final_stats=1 \
    "$dir/corpus/$name" >"$dir/logs/$name.log" 2>&1
}
export -f run_target
status=0
printf '%s\n' "${targets[@]}" | xargs -P "${FUZZ_JOBS:-$(nproc)}" -I{} bash -c 'run_target "$@"' _ {} "$seconds" "$dir" || status=1
for name in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$name.log" | tail -1)
  if grep -q -E '^(==[0-9]+==ERROR|SUMMARY: )|property failed' "$dir/logs/$name.log"; then
    verdict="FINDING (see $dir/logs/$name.log, $dir/findings/)"
    status=1
  else
    verdict=ok
  fi
  printf '%-16s %12s executions  %s\n' "$name" "${runs:-?}" "$verdict"
done
exit "$status"
