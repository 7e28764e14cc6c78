#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times every call of the C interface against the same call in an earlier release, in one run:
# exports the earlier commit's tree (git archive), builds only its libkestrove.so.0, builds this
# tree's library and bench/versions_bench.cpp, all in Release with the same compiler and no
# sanitizers, and runs the benchmark with both libraries loaded into one process and the
# repetitions of all benchmarks interleaved at random. It prints, for each call, the time before
# and now, the ratio now / before (ratio of medians of the separate benchmarks, and the paired
# ratio with its 95% bootstrap interval and its per-repetition range), and whether it is within
# 1.02. About a quarter of an hour on 2 cores with the defaults; the earlier library is built
# once and kept.
# Usage: scripts/bench_versions.sh [BASE_COMMIT] [--repetitions=N] [--keygen-repetitions=N]
#                                 [--min-time=SECONDS] [Google Benchmark flags]
#   BASE_COMMIT           the release to compare with (default 9643418, version 0.3.0); HEAD
#                         compares this tree with its own last commit, a control run whose
#                         ratios show what the method itself can tell apart
#   --repetitions=N       repetitions of each benchmark (default 30)
#   --keygen-repetitions=N  repetitions of the key generation benchmarks (default 20, two
#                         keys a side each)
#   --min-time=SECONDS    seconds per repetition of the other benchmarks (default 0.2)
#   --keep=N              release each result buffer N calls after it was made, not at once
#                         (see bench/versions_bench.cpp: 0.4's buffers fail "out of memory" in a
#                         loop that releases every result at once; --keep=512 avoids it)
# The build directory is build-versions, or $KESTROVE_VERSIONS_BUILD. A toolchain file in
# $KESTROVE_VERSIONS_TOOLCHAIN (cmake/toolchains/clang16-libcxx.cmake, say) builds both libraries
# with it; the benchmark program itself is always built with the default compiler, since
# Debian's Google Benchmark is built with libstdc++. The table is also left in
# <build>/versions-bench-output.txt.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

base=9643418
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  base=$1
  shift
fi
base_commit=$(git rev-parse --verify --quiet "$base^{commit}") ||
  { echo "bench_versions.sh: no commit named $base" >&2; exit 2; }

KESTROVE_EXTRA_PACKAGES="libbenchmark-dev"
if [ -n "${KESTROVE_VERSIONS_TOOLCHAIN:-}" ]; then
  KESTROVE_CLANG=1
fi
. scripts/deps.sh
kestrove_install_deps

build=${KESTROVE_VERSIONS_BUILD:-build-versions}
mkdir -p "$build"
build=$(cd "$build" && pwd)
# Both libraries as shipped: optimised, hardened, never instrumented, built alike.
options=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVE_SANITIZE=OFF -DKESTROVE_TSAN=OFF
  -DKESTROVE_FUZZ=OFF -DKESTROVE_BUILD_TESTS=OFF)
library_options=("${options[@]}")
suffix=
if [ -n "${KESTROVE_VERSIONS_TOOLCHAIN:-}" ]; then
  toolchain=$(realpath "$KESTROVE_VERSIONS_TOOLCHAIN")
  library_options+=(--toolchain "$toolchain")
  suffix=-$(basename "$toolchain" .cmake)
fi

# The earlier tree, exported once per commit: a commit's files never change.
base_src=$build/base-$base_commit/src
base_build=$build/base-$base_commit/build$suffix
if [ ! -f "$base_src/CMakeLists.txt" ]; then
  rm -rf "$base_src"
  mkdir -p "$base_src"
  git archive "$base_commit" | tar -x -C "$base_src"
fi
cmake -S "$base_src" -B "$base_build" "${library_options[@]}" >/dev/null
cmake --build "$base_build" -j2 --target kestrove_shared >/dev/null

current_build=$build/current$suffix
cmake -S . -B "$current_build" "${library_options[@]}" -DKESTROVE_BUILD_BENCH=ON >/dev/null
if [ -z "$suffix" ]; then
  bench_build=$current_build
  cmake --build "$current_build" -j2 --target kestrove_shared kestrove_versions_bench >/dev/null
else
  # The benchmark program talks to the libraries through C alone, so it is built with the
  # default compiler, against the Google Benchmark Debian ships (built with libstdc++), while
  # the libraries it loads come from the toolchain.
  cmake --build "$current_build" -j2 --target kestrove_shared >/dev/null
  bench_build=$build/current
  cmake -S . -B "$bench_build" "${options[@]}" -DKESTROVE_BUILD_BENCH=ON >/dev/null
  cmake --build "$bench_build" -j2 --target kestrove_versions_bench >/dev/null
fi

base_library=$base_build/lib/libkestrove.so.0
current_library=$current_build/lib/libkestrove.so.0
for lib in "$base_library" "$current_library"; do
  [ -f "$lib" ] || { echo "bench_versions.sh: the build made no $lib" >&2; exit 1; }
done

echo "base commit: $base_commit ($(git log -1 --format=%s "$base_commit"))"
echo "this tree:   $(git rev-parse HEAD)$(git diff --quiet HEAD -- . && echo || echo ' with uncommitted changes')"
echo "load:        $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
"$bench_build/bench/kestrove_versions_bench" --base="$base_library" \
  --current="$current_library" --benchmark_enable_random_interleaving=true "$@" |
  tee "$build/versions-bench-output.txt"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
