#!/usr/bin/env bash
# Builds the benchmarks in an optimised build and runs every one of them; each prints markdown
# tables of medians of interleaved rounds against a reference taken in the same run (du, curl,
# the previous size or a goal). Takes about 3 minutes on two cores, 2 to 3 more the first time
# (the scan's trees are built once and kept in build/benchmarks/trees). The build lives in
# build/benchmarks, not build/bench: a build made in build/ keeps its own bench folder there.
# Usage: scripts/bench.sh [NAME...]     only the named benchmarks (scan, apply, poll, ...)
#   BENCH_QUICK=1   smaller sizes and fewer rounds, well under a minute
set -euo pipefail

cd "$(dirname "$0")/.."
build=build/benchmarks
step() { printf '\n==> %s\n' "$*" >&2; }

step "configuring and building $build (Release)"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DULVANE_TESTS=OFF \
  -DULVANE_BENCH=ON -DULVANE_DEV_SERVER=ON "${launcher[@]}" >/dev/null
ninja -C "$build" >/dev/null

# Every bench_<name> program of the build: a new bench/<name>.cc needs no change here.
mapfile -t programs < <(find "$build/bench" -maxdepth 1 -type f -name 'bench_*' -perm -u+x | sort)
if [ $# -gt 0 ]; then
  wanted=()
  for name in "$@"; do wanted+=("$build/bench/bench_${name}_bench"); done
  programs=("${wanted[@]}")
fi

mode=
if [ -n "${BENCH_QUICK:-}" ] && [ "${BENCH_QUICK}" != 0 ]; then mode=', quick mode'; fi
printf '# Benchmarks\n\n'
printf '%s, %s processors (%s), %s MiB memory, kernel %s%s\n' "$(date -u +%Y-%m-%dT%H:%MZ)" \
  "$(nproc)" "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)" \
  "$(awk '/^MemTotal/ {print int($2 / 1024)}' /proc/meminfo)" "$(uname -r)" "$mode"
start=$(date +%s)
for program in "${programs[@]}"; do
  [ -x "$program" ] || { echo "no benchmark $program" >&2; exit 1; }
  name=$(basename "$program")
  step "$name"
  program_start=$(date +%s)
  if [ "$name" = bench_scan_bench ]; then
    "$program" "$build/trees"
  else
    "$program"
  fi
  printf '\n(%s: %d s)\n' "$name" $(($(date +%s) - program_start))
done
printf '\nAll benchmarks: %d s\n' $(($(date +%s) - start))
