#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: once in an optimised build, then
# again in a build with AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails.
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
fuzz_targets=(fuzz_timestamp fuzz_number fuzz_csv fuzz_cscalp_lines fuzz_request_head fuzz_json_body)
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
