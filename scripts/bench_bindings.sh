#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A handle's decryption from the Go and PHP packages against the same loop in C, per item: builds
# kestrove (build-bench-bindings, Release), installs its library into a prefix there, and runs
#  - the Go package's BenchmarkUnlockedDecryptAgainstC (go/bench_test.go), whose floor is a C
#    loop in the same process (go/internal/cfloor), and
#  - bench/bindings/decrypt_against_c.php, whose floor is bench/bindings/floor.c built as a
#    shared object and loaded with FFI beside the package.
# Each times, round after round, a batch of 10 decryptions through the package and a batch
# through the C loop, in turn and in alternating order, so that a busy machine slows both sides
# of each ratio alike, each batch timed on the clock and in the process's CPU time; each reports
# the means of the rounds' ratios (clock and CPU) with their standard errors, the median clock
# ratio, and the median time per item of both sides. Both run twice, Go and PHP in turn. The
# target: at most 1.05.
# Usage: scripts/bench_bindings.sh [ROUNDS]   (default 100 rounds a run)
# The build directory is build-bench-bindings, or $KESTROVE_BINDINGS_BUILD; one that exists is
# reused as configured (KESTROVE_BINDINGS_BUILD=build measures the test build's library).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-100}
build=${KESTROVE_BINDINGS_BUILD:-build-bench-bindings}
. scripts/deps.sh
kestrove_install_deps

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j2 >/dev/null
prefix=$PWD/$build/bindings-prefix
rm -rf "$prefix"
for component in library development; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
libdir=$(dirname "$(find "$prefix" -name 'libkestrove.so.0' | head -n1)")
export PKG_CONFIG_PATH=$libdir/pkgconfig LD_LIBRARY_PATH=$libdir
export GOFLAGS=-mod=mod GOPROXY=off GOCACHE=$PWD/$build/go-cache
fixtures=$PWD/tests/fixtures
export KESTROVE_FIXTURES=$fixtures

cc -O2 -std=c99 -Wall -Werror -shared -fPIC bench/bindings/floor.c \
  $(pkg-config --cflags --libs kestrove) -o "$build/libkestrove_floor.so"
(cd go && go test -c -o "../$build/kestrove-go.test" .)

echo "libkestrove $(pkg-config --modversion kestrove) ($build," \
  "$(grep -m1 CMAKE_BUILD_TYPE: "$build/CMakeCache.txt" | cut -d= -f2)); $(nproc) CPUs;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$(go version); PHP $(php -r 'echo PHP_VERSION;') (FFI); $(cc --version | head -n1)"
for run in 1 2; do
  "$build/kestrove-go.test" -test.run '^$' -test.bench '^BenchmarkUnlockedDecryptAgainstC$' \
    -test.benchtime "${rounds}x" |
    awk -v run=$run '/^BenchmarkUnlockedDecryptAgainstC/ {
      for (i = 3; i < NF; i += 2) v[$(i + 1)] = $i
      printf "Go,  run %d: go/c %.3f +- %.3f (median %.3f), CPU %.3f +- %.3f; per item Go %.2f ms, C %.2f ms\n",
             run, v["go/c"], v["go/c-se"], v["go/c-median"], v["go/c-cpu"], v["go/c-cpu-se"],
             v["go-ns/item"] / 1e6, v["c-ns/item"] / 1e6 }'
  php bench/bindings/decrypt_against_c.php "$fixtures" "$PWD/$build/libkestrove_floor.so" \
    "$rounds" |
    awk -v run=$run '{ printf "PHP, run %d: php/c %.3f +- %.3f (median %.3f), CPU %.3f +- %.3f; per item PHP %.2f ms, C %.2f ms\n",
                       run, $2, $4, $6, $8, $10, $12 / 1e6, $14 / 1e6 }'
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
