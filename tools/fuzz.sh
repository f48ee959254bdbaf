#!/usr/bin/env bash
# make fuzz: builds the libFuzzer targets with clang 16 under AddressSanitizer and
# UBSan (installing clang from Debian when it is missing) and runs each target for
# FUZZ_SECONDS on a scratch corpus grown from its checked-in seeds. Findings go to
# build-fuzz/artifacts/<target>/; the run fails when any target found one.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-$(nproc)}
read -r -a targets <<<"${FUZZ_TARGETS:-inflate read_zip xml json http_head multipart template overpass elevation kml_import plan}"

cxx=clang++-16
# Debian 12's default clang (14) cannot build the C++23 library parts used here; 16 can.
tools/deps.sh fuzz

cmake -S . -B "$build" -DQV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j "$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  # Every input gets a time and memory bound. A whole plan request may take longer
  # than a reader (the instrumented build is ten to forty times slower than a
  # release build), but not a minute, and no single allocation of a gigabyte.
  limits=(-timeout=10 -rss_limit_mb=2048)
  [ "$target" = plan ] && limits=(-timeout=60 -rss_limit_mb=2560 -malloc_limit_mb=1024)
  log="$build/fuzz_$target.log"
  echo "fuzz_$target: ${seconds}s, log in $log"
  # libFuzzer's time-out report can deadlock in the sanitizer's allocator when the
  # alarm lands inside malloc; the outer limit ends such a run.
  if ! timeout --signal=KILL $((seconds + 300)) \
      "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "tests/fuzz/seeds/$target" >"$log" 2>&1; then
    failed+=("$target")
    grep -m1 -E "ERROR|ALARM|property broken|runtime error" "$log" || true
  fi
  grep -E "^stat::number_of_executed_units|^#[0-9]+[[:space:]]+DONE" "$log" | tr '\n' ' '
  echo
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Findings in: ${failed[*]} (inputs under $build/artifacts/)" >&2
  exit 1
fi
echo "No findings in ${#targets[@]} targets."
