#!/usr/bin/env bash
# Builds the fuzz targets of the parsers of outside input (tests/fuzz) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for the given seconds
# (default 60), at most FUZZ_JOBS (default 6) at a time, niced. Each target starts from its
# seeds in tests/fuzz/corpus/<target>/; what it finds goes to build-fuzz/corpus/<target>/
# (kept between runs) and a failing input to build-fuzz/artifacts/<target>/. Exits non-zero
# when any target found a failure. FUZZ_TARGETS="names headers" runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh scripts/packages-fuzz.txt
seconds="${1:-60}"
jobs="${FUZZ_JOBS:-6}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVEX_FUZZ=ON -DTOLVEX_WERROR=ON -DTOLVEX_BUILD_TESTS=OFF -DTOLVEX_BUILD_BENCH=OFF \
    -DTOLVEX_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j "$jobs"

targets=()
for source in tests/fuzz/fuzz_*.cpp; do
    name="$(basename "$source" .cpp)"
    name="${name#fuzz_}"
    if [[ -n "${FUZZ_TARGETS:-}" && " ${FUZZ_TARGETS} " != *" ${name} "* ]]; then
        continue
    fi
    targets+=("$name")
done

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen

run_target() {  # name
    local name="$1"
    local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    local seeds="tests/fuzz/corpus/$name"
    [[ -d "$seeds" ]] || seeds=""
    # Qt's libraries have no frame pointers: the leak check of the API page needs the slow
    # unwinder to see that a leak comes from Qt's JSON reader (tests/fuzz/lsan.supp).
    local asan="$ASAN_OPTIONS"
    [[ "$name" == api_page ]] && asan="$asan:fast_unwind_on_malloc=0"
    ASAN_OPTIONS="$asan" nice -n 10 "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" $seeds >"$build/fuzz_$name.log" 2>&1
}

declare -A pids
failed=0
for name in "${targets[@]}"; do
    while (( $(jobs -rp | wc -l) >= jobs )); do
        wait -n || true
    done
    run_target "$name" &
    pids[$name]=$!
done
for name in "${targets[@]}"; do
    if wait "${pids[$name]}"; then
        status="ok"
    else
        status="FAILED"
        failed=1
    fi
    # The figures of the run: executions, coverage (edges) and features, from the log.
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz_$name.log" | grep -o '[0-9]*$' || true)"
    cov="$(grep -o 'cov: [0-9]*' "$build/fuzz_$name.log" | tail -1 | grep -o '[0-9]*' || true)"
    ft="$(grep -o 'ft: [0-9]*' "$build/fuzz_$name.log" | tail -1 | grep -o '[0-9]*' || true)"
    echo "fuzz_$name: $status, ${runs:-?} executions, coverage ${cov:-?} edges, ${ft:-?} features"
    if [[ "$status" != "ok" ]]; then
        tail -40 "$build/fuzz_$name.log"
    fi
done
exit "$failed"
