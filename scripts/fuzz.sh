#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets (clang 16 with libc++, ASan + UBSan) and runs each one in turn
# for a bounded time, starting from the seeds written from tests/fixtures and from the corpus
# earlier runs kept. Exits non-zero when any target finds a crash, a leak, a timeout or a broken
# property; the input that did it is left in <build>/findings/<target>/.
# Usage: scripts/fuzz.sh [seconds per target, default 30] [target...]
# The build directory is build-fuzz, or $KESTROVE_FUZZ_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
build=${KESTROVE_FUZZ_BUILD:-build-fuzz}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_options fuzz_base64 fuzz_bcrypt_reader
  fuzz_check_password fuzz_decode_public fuzz_decode_private fuzz_unseal fuzz_unlock
  fuzz_capi_records fuzz_batch fuzz_envelope)

KESTROVE_CLANG=1
. scripts/deps.sh
kestrove_install_deps
# clang 16 with libc++ (cmake/toolchains/clang16-libcxx.cmake), instrumented as a whole.
# $KESTROVE_FUZZ_OPTIONS: more CMake options (CI: warnings as errors).
# shellcheck disable=SC2086
kestrove_build "$build" --toolchain cmake/toolchains/clang16-libcxx.cmake -DKESTROVE_FUZZ=ON \
  -DKESTROVE_BUILD_TESTS=OFF ${KESTROVE_FUZZ_OPTIONS:-} >/dev/null

rm -rf "$build/seeds"
"$build/fuzz/write_seeds" "$build/seeds"

failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus" "$findings" "$build/logs" "$build/seeds/$target"
  status=0
  # One input may take at most 25 s (the slowest legitimate one takes well under a second).
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$build/seeds/$target" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  echo "$target: ${seconds}s, ${execs:-?} executions, cov ${cov:-?}, ft ${ft:-?}, status $status"
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    grep -E 'property failed|ERROR:|SUMMARY:' "$log" | head -5 | sed 's/^/  /'
    echo "  log: $log; input: $(ls "$findings" | head -1)"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}"
  exit 1
fi
echo "fuzzing found nothing in ${#targets[@]} targets"
