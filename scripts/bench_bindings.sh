#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A handle's decryption from the Go and PHP packages against the same loop in C, per item, in
# one interleaved run: builds kestrove in Release (build-bench-bindings), installs its library
# into a prefix there, builds the C loop (bench/bindings/decrypt_loop.c) against it and the Go
# package's test binary (BenchmarkUnlockedDecrypt), then runs the three loops one after another,
# in a rotating order, for every round, so that a busy machine slows all sides alike. Each run
# unlocks the fixtures' user once and times <items> decryptions of one ciphertext. Prints each
# side's median nanoseconds per item and the ratios Go / C and PHP / C (mean of the rounds'
# ratios with its standard error, and the median), and whether each is within 1.05.
# Usage: scripts/bench_bindings.sh [ROUNDS] [ITEMS]   (default 30 rounds of 200 items)
# The build directory is build-bench-bindings, or $KESTROVE_BINDINGS_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-30}
items=${2:-200}
build=${KESTROVE_BINDINGS_BUILD:-build-bench-bindings}
. scripts/deps.sh
kestrove_install_deps

# A build directory that exists is reused as configured (KESTROVE_BINDINGS_BUILD=build measures
# the test build's library), and brought up to date.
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

cc -O2 -std=c99 -Wall -Werror bench/bindings/decrypt_loop.c $(pkg-config --cflags --libs kestrove) \
  -o "$build/decrypt_loop"
(cd go && go test -c -o "../$build/kestrove-go.test" .)

run() {
  case $1 in
    c) "$build/decrypt_loop" "$fixtures" "$items" ;;
    go) "$build/kestrove-go.test" -test.run '^$' -test.bench '^BenchmarkUnlockedDecrypt$' \
          -test.benchtime "${items}x" | awk '/^BenchmarkUnlockedDecrypt/ { print $3 }' ;;
    php) php bench/bindings/decrypt_loop.php "$fixtures" "$items" ;;
  esac
}

sides=(c go php)
results=$build/bindings-bench.txt
: >"$results"
for ((r = 0; r < rounds; r++)); do
  line="round=$r"
  for ((i = 0; i < 3; i++)); do
    side=${sides[$(((r + i) % 3))]}
    line+=" $side=$(run "$side")"
  done
  echo "$line" | tee -a "$results" >&2
done

echo "libkestrove $(pkg-config --modversion kestrove) ($build, $(grep -m1 CMAKE_BUILD_TYPE: "$build/CMakeCache.txt" | cut -d= -f2))"
echo "$rounds rounds of $items decryptions a side, one handle each; $(nproc) CPUs; $(go version)"
echo "$(php -r 'echo "PHP ", PHP_VERSION, " (FFI)";'); $(cc --version | head -n1)"
awk -v limit=1.05 '
  function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    for (f = 2; f <= NF; f++) { split($f, kv, "="); v[kv[1]] = kv[2] }
    n++; c[n] = v["c"]; g[n] = v["go"]; p[n] = v["php"]
    rg[n] = v["go"] / v["c"]; rp[n] = v["php"] / v["c"]
  }
  function report(name, r,   i, mean, ss, se, med) {
    for (i = 1; i <= n; i++) mean += r[i]
    mean /= n
    for (i = 1; i <= n; i++) ss += (r[i] - mean) ^ 2
    se = sqrt(ss / (n - 1) / n)
    med = median(r, n)
    printf "%-8s ratio %.3f +- %.3f (median %.3f): %s\n", name, mean, se, med,
           mean <= limit ? "within " limit : "ABOVE " limit
  }
  END {
    printf "per item, medians: C %.0f us, Go %.0f us, PHP %.0f us\n", median(c, n) / 1000,
           median(g, n) / 1000, median(p, n) / 1000
    report("Go / C", rg); report("PHP / C", rp)
  }' "$results"
