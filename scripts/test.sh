#!/usr/bin/env bash
# Checks the formatting, then builds and runs every test: the suite with warnings as errors, the
# same suite again under AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzzer for a
# bounded time.
# Usage: scripts/test.sh
#   FUZZ_SECONDS=N       the time per fuzzer, default 60
#   ULVANE_SKIP_DEPS=1   skip the package install, for a machine that already has everything
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

step() { printf '\n==> %s\n' "$*"; }

if [ "${ULVANE_SKIP_DEPS:-}" = 1 ]; then
  step "not installing dependencies (ULVANE_SKIP_DEPS=1)"
else
  step "installing build and test dependencies"
  bash scripts/install-deps.sh
fi

# Debian 12's clang-format (version 14): another version formats some lines differently.
step "checking the formatting against .clang-format"
if ! clang-format --version 2>/dev/null | grep -qE 'version 14\.'; then
  echo "the formatting check needs clang-format 14 as clang-format (Debian 12's)" >&2
  exit 1
fi
unformatted=()
while IFS= read -r -d '' file; do
  clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done < <(find src tests fuzz bench -type f \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
if [ ${#unformatted[@]} -gt 0 ]; then
  printf '%s\n' "${unformatted[@]}" >&2
  echo "these files do not match .clang-format; run: clang-format -i <file>" >&2
  exit 1
fi

run_suite() {
  local dir=$1
  shift
  step "configuring $dir"
  cmake -S "$root" -B "$dir" -G Ninja -DULVANE_WERROR=ON -DULVANE_DEV_SERVER=ON "$@" >/dev/null
  step "building $dir"
  ninja -C "$dir" -j "$jobs"
  step "testing $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DULVANE_SANITIZE=ON

step "building fuzzers with clang-19"
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B build/fuzz -G Ninja -DULVANE_WERROR=ON \
  -DULVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/fuzz -j "$jobs"
fuzzers=0
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  binary=build/fuzz/fuzz/${name}_fuzz
  [ -x "$binary" ] || { echo "no fuzzer built for corpus $corpus" >&2; exit 1; }
  step "fuzzing $name for ${fuzz_seconds}s"
  work=$(mktemp -d)
  cp "$corpus"/* "$work"/
  if ! "$binary" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    echo "fuzzer $name failed; the input that failed is named in the lines above" >&2
    exit 1
  fi
  grep -E '^(Done |stat::(number_of_executed_units|peak_rss_mb))' "$work.log"
  rm -rf "$work" "$work.log"
  fuzzers=$((fuzzers + 1))
done
step "all suites passed; $fuzzers fuzzers ran clean"
