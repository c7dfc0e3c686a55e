#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: once in an optimised build, then
# again in a build with AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails,
# and the tests of the threaded parts once more with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The page tests' Node packages, exactly as locked; fetched again only when the lock file changed.
if ! cmp -s tests/page/package-lock.json tests/page/node_modules/.installed-lock.json; then
  npm ci --prefix tests/page --no-audit --no-fund
  cp tests/page/package-lock.json tests/page/node_modules/.installed-lock.json
fi

jobs=$(nproc)
export TZ=Europe/Moscow

echo "== build and test (RelWithDebInfo)"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVREL_TESTS=ON -DKAVREL_BENCH=ON >/dev/null
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j "$jobs"

echo "== fuzz the readers of outside text (libFuzzer, bounded time)"
fuzz_seconds=${KAVREL_FUZZ_SECONDS:-20}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKAVREL_FUZZ=ON -DKAVREL_TESTS=OFF -DKAVREL_BENCH=OFF >/dev/null
fuzz_targets=(fuzz_timestamp fuzz_number fuzz_csv fuzz_cscalp_lines fuzz_stream_message fuzz_update_manifest fuzz_request_head fuzz_json_body)
cmake --build build-fuzz --target "${fuzz_targets[@]}"
for target in "${fuzz_targets[@]}"; do
  corpus="build-fuzz/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$target" ] && seeds=("fuzz/seeds/$target")
  echo "-- $target for ${fuzz_seconds}s"
  if ! "build-fuzz/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build-fuzz/$target-" "$corpus" "${seeds[@]}" > "build-fuzz/$target.log" 2>&1; then
    tail -n 40 "build-fuzz/$target.log"
    echo "fuzzing $target found a failure (see build-fuzz/$target-*)"
    exit 1
  fi
  grep -E '^Done|stat::number_of_executed_units' "build-fuzz/$target.log" | tail -n 2 || true
done

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVREL_SANITIZE=ON -DKAVREL_TESTS=ON \
  -DKAVREL_BENCH=OFF >/dev/null
cmake --build build-sanitize
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== build and test the threads (ThreadSanitizer)"
# The program and the tests of what runs threads, built with ThreadSanitizer: the local server, the
# market collectors, the recorder and its child processes, the importers, the analysis fetch, the
# WebSocket and HTTPS clients, and the whole-program tests but the window and recording ones (the
# window needs GLib and WebKit, which are not instrumented; the recording tests run FFmpeg for
# minutes). -O1 with line tables keeps the build short and the reports readable. A report ends the
# test that found it; the program of a whole-program test reports on its standard error, which the
# test reads.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/cmake/tsan.supp"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DKAVREL_TSAN=ON -DKAVREL_TESTS=ON -DKAVREL_BENCH=OFF >/dev/null
tsan_targets=(kavrel-studio kavrel_api_tests kavrel_market_tests kavrel_journal_tests kavrel_recording_tests
              kavrel_cloud_tests kavrel_platform_tests kavrel_e2e_tests)
cmake --build build-tsan --target "${tsan_targets[@]}"
tsan_suites=(Frame Server AppServerLifecycle CollectorTest MoexWorkerTest PointValuesTest StreamTest StreamWorkerTest
             CscalpImportTest JournalDatabaseTest ChildProcess RunProcess RecordingSession RecordingWatcher Recovery
             AnalysisService Fetch LocalHttpServer 'WebSocket[A-Za-z]*' 'Transports/[A-Za-z]+'
             ProgramFrame ProgramUnderAttack ProgramImports ProgramLifecycle ProgramState ProgramDurability
             OfflineCloud)
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "^($(IFS='|'; echo "${tsan_suites[*]}"))\\."
