#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmarks (installing Google Benchmark and GNU time first when missing), times
# every library operation next to the OpenSSL or Nettle calls it is built from, and prints each
# ratio; then runs every mode once more under GNU time for its peak memory. Ratios come from one
# run with the repetitions of all benchmarks interleaved, so that a busy machine slows both
# sides of a ratio alike; the ratios that have targets are measured once more with operation
# and floor called alternately. About twenty minutes on 2 cores.
# Usage: scripts/bench.sh [--keys=N] [--target-keys=M] [--keygen-only] [--batch-only]
#                        [Google Benchmark flags]
#        scripts/bench.sh --batch-only [kestrove_batch_bench arguments]
#   --keys=N         keys per key-generation benchmark and runs per mode run (default 60)
#   --target-keys=M  keys for each 3584-bit key generation benchmark (default 150)
#   --keygen-only    only key generation and the newUser and setup runs (about ten minutes),
#                    and no peak memory
#   --batch-only     only kestrove-batch against the C and C++ interfaces and the command line
#                    (bench/batch_bench.cpp, about six minutes); the other arguments go to it:
#                    --only=4 for the rewrap alone, --only=5 for the rotation of a store alone
#                    (--items=N and --rotation-rounds=N for a shorter one), --help for the rest
# The build directory is build-bench, or $KESTROVE_BENCH_BUILD. Each C call against the same
# call of an earlier release is scripts/bench_versions.sh's.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

KESTROVE_EXTRA_PACKAGES="libbenchmark-dev time openssl"
. scripts/deps.sh
kestrove_install_deps

build=${KESTROVE_BENCH_BUILD:-build-bench}
# Optimised as shipped; never instrumented, which would time the sanitizers instead.
cmake -S . -B "$build" -G Ninja -DKESTROVE_BUILD_BENCH=ON -DKESTROVE_SANITIZE=OFF \
  -DKESTROVE_FUZZ=OFF >/dev/null
cmake --build "$build" -j2 --target kestrove kestrove_bench kestrove_unlock_bench \
  kestrove-batch kestrove_batch_bench kestrove_envelope_bench >/dev/null

for arg in "$@"; do
  if [ "$arg" = --batch-only ]; then
    batch_args=()
    for other in "$@"; do
      [ "$other" = --batch-only ] || batch_args+=("$other")
    done
    "$build/bench/kestrove_batch_bench" "${batch_args[@]}" | tee "$build/batch-bench-output.txt"
    exit 0
  fi
done

"$build/bench/kestrove_bench" --benchmark_enable_random_interleaving=true "$@" |
  tee "$build/bench-output.txt"
for arg in "$@"; do
  [ "$arg" = --keygen-only ] && exit 0
done
# Decryption through an unlocked handle against Decrypt per call (about a minute).
"$build/bench/kestrove_unlock_bench" | tee "$build/unlock-bench-output.txt"
# Envelopes against libcrypto alone, rewrap by size, a store's read (about two minutes).
"$build/bench/kestrove_envelope_bench" --benchmark_report_aggregates_only=true \
  --benchmark_counters_tabular=true | tee "$build/envelope-bench-output.txt"
# kestrove-batch over its pipe (about six minutes, the rotation of a store more than half).
"$build/bench/kestrove_batch_bench" | tee "$build/batch-bench-output.txt"

# Peak memory: each mode runs on credentials made by the modes before it, as a user would.
bin=$build/bin/kestrove
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
runs=5
limit_kib=$((8 * 1024))

# Runs the binary $runs times with the given arguments; leaves its output in $tmp/out and prints
# the largest "Maximum resident set size" GNU time reported.
peak() {
  local max=0 kib
  for _ in $(seq "$runs"); do
    /usr/bin/time -v -o "$tmp/time" "$@" >"$tmp/out"
    kib=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$tmp/time")
    [ "$kib" -gt "$max" ] && max=$kib
  done
  if grep -q '^Error: ' "$tmp/out"; then
    echo "bench.sh: $(head -n1 "$tmp/out") from: $*" >&2
    exit 1
  fi
  echo "$max"
}
line() { sed -n "${1}p" "$tmp/out"; }

declare -A rss
pass='bench password'
rss[newUser]=$(peak "$bin" -mode=newUser -uPass="$pass")
uPri=$(line 1) uPub=$(line 2) uSalt=$(line 3) pHash=$(line 4)
rss[setup]=$(peak "$bin" -mode=setup -uPub="$uPub")
umPri=$(line 1) mPub=$(line 2)
rss[checkPass]=$(peak "$bin" -mode=checkPass -uPass="$pass" -pHash="$pHash")
[ "$(line 1)" = true ] || { echo "bench.sh: checkPass did not accept the password" >&2; exit 1; }
rss[authorise]=$(peak "$bin" -mode=authorise -uPass="$pass" -uSalt="$uSalt" -uPri="$uPri" \
  -uPub="$uPub" -umPri="$umPri" -mPub="$mPub" -nPub="$uPub")
rss[changePass]=$(peak "$bin" -mode=changePass -uPass="$pass" -nPass="new $pass" \
  -uSalt="$uSalt" -uPri="$uPri" -uPub="$uPub")
data='a record of ordinary length, forty-odd bytes'
rss[encrypt]=$(peak "$bin" -mode=encrypt -mPub="$mPub" -data="$data")
ciphertext=$(line 1)
rss[decrypt]=$(peak "$bin" -mode=decrypt -uPass="$pass" -uSalt="$uSalt" -uPri="$uPri" \
  -uPub="$uPub" -umPri="$umPri" -mPub="$mPub" -data="$ciphertext")
[ "$(line 1)" = "$data" ] || { echo "bench.sh: decrypt did not give the data back" >&2; exit 1; }
noMode=$(peak "$bin")
trueCmd=$(type -P true)
reference=$(peak "$trueCmd")

echo
echo "Peak memory (maximum resident set size from /usr/bin/time -v, largest of $runs runs)"
echo
echo "| mode | peak RSS | limit 8 MiB |"
echo "|---|---|---|"
for mode in newUser setup checkPass authorise changePass encrypt decrypt; do
  kib=${rss[$mode]}
  verdict=holds
  [ "$kib" -lt "$limit_kib" ] || verdict=MISSED
  printf '| %s | %d KiB (%s MiB) | %s |\n' "$mode" "$kib" \
    "$(awk -v k="$kib" 'BEGIN { printf "%.2f", k / 1024 }')" "$verdict"
done
printf '| (no mode) | %d KiB | - |\n' "$noMode"
printf '| %s, for reference | %d KiB | - |\n' "$trueCmd" "$reference"
