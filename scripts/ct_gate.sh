#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The constant-time gate. Builds the library with its secrets marked for valgrind's memcheck
# (-DKESTROVE_CT_CHECK=ON, in build-ct) and runs each operation of tests/ct/ct_gate.cpp under
# memcheck, which then reports every branch and every memory address that depends on a secret.
# Reports inside libcrypto (linked into the gate program, as into everything this build makes)
# and Nettle are suppressed by tests/ct/libraries.supp and counted, per operation and library,
# only where two things hold: the innermost frame is a libcrypto function the file names, with
# its reason (for Nettle: the library), and the stack passes through ct::call's frame, the one
# way our code calls a library after checking that no argument is a secret. Any other report
# fails the gate: in our code, in a C library function our code called, in a library called
# some other way, in a libcrypto function the file does not trust, and so does a wrong result.
# So do the build's own checks, reported at our frames: a secret a library hands back that
# arrives wholly public (laundered), and a secret length, index or pointer passed to a library.
#
# Usage: scripts/ct_gate.sh [--plant NAME | --plant-leak | --list-plants | --explain]
#                           [operation...]
#   operations: those `kestrove_ct_gate --list` gives (all of them by default)
#   --plant NAME   runs with the planted leak NAME selected (KESTROVE_CT_PLANT), by default
#                  through the one operation that passes it: the gate must then fail, every
#                  report naming the plant's frame, kestrove::ct::plant<Name> (the name in camel
#                  case: seal-key-lookup, plantSealKeyLookup). CI checks each plant so.
#   --plant-leak   the same as --plant opened-exponent-branch
#   --list-plants  the plants, one a line
#   --explain      no gate: runs without the suppressions and lists, for each operation, where
#                  the reports are: the library, the library function the report is in and the
#                  one our code called, our function that called it, with the number of reports
#                  and of distinct places
# The build holds every plant (-DKESTROVE_CT_PLANTS=ON), each doing nothing unless selected, so
# that one build serves the gate and every plant.
# Environment: KESTROVE_CT_BUILD names the build directory; KESTROVE_CT_JOBS how many
# operations run at once (default 2); KESTROVE_CT_OPTIONS adds CMake options (CI passes
# -DKESTROVE_WARNINGS_AS_ERRORS=ON).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-ct
plant=
explain=0
list_plants=0
case "${1:-}" in
  --plant)
    [ $# -ge 2 ] || { echo "ct_gate: --plant needs a name (--list-plants)" >&2; exit 2; }
    plant=$2; shift 2 ;;
  --plant-leak) plant=opened-exponent-branch; shift ;;
  --list-plants) list_plants=1; shift ;;
  --explain) explain=1; shift ;;
esac
build=${KESTROVE_CT_BUILD:-$build}
jobs=${KESTROVE_CT_JOBS:-2}

# valgrind brings the client requests' header (valgrind/memcheck.h) as well as memcheck.
KESTROVE_EXTRA_PACKAGES=valgrind
. scripts/deps.sh
kestrove_install_deps
# The release build's optimisation, since that is the code that ships (the compiler decides
# what becomes a branch), with debug information so that reports name our lines (DWARF 4,
# which valgrind 3.19 reads from clang 16 as well as from GCC).
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DKESTROVE_BUILD_TESTS=OFF -DKESTROVE_CT_CHECK=ON \
  -DKESTROVE_CT_PLANTS=ON -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g -gdwarf-4" ${KESTROVE_CT_OPTIONS:-} >/dev/null
cmake --build "$build" -j2 --target kestrove_ct_gate >/dev/null
gate=$build/tests/ct/kestrove_ct_gate

if [ "$list_plants" -eq 1 ]; then
  "$gate" --list-plants
  exit 0
fi

operations=("$@")
if [ ${#operations[@]} -eq 0 ] && [ -n "$plant" ]; then
  operations=("$("$gate" --plant-operation "$plant")")
fi
[ ${#operations[@]} -gt 0 ] || mapfile -t operations < <("$gate" --list)
# The selected plant, read by the gate program (empty: none).
export KESTROVE_CT_PLANT=$plant

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --explain: memcheck's list of every place (-s), grouped by the library, the innermost named
# library function and the one our code called (the outermost library frame below our first
# frame; "???" is a function Debian's stripped Nettle does not name) and our caller. libcrypto's
# frames are in the gate program itself, told from ours by having no source line.
if [ "$explain" -eq 1 ]; then
  for op in "${operations[@]}"; do
    echo "== $op: reports, places, library, the library function called <- our caller"
    valgrind --tool=memcheck -s --error-limit=no --leak-check=no --num-callers=64 \
      --log-file="$work/$op.log" "$gate" "$op" >/dev/null 2>&1 || true
    awk -v gate="${gate##*/}" '
      function flush() {
        if (count == 0) return
        key = sprintf("%-9s %-40s <- %s", lib, (named == "" ? "???" : named) \
                      (entry != named && entry != "" ? " in " entry : ""), caller)
        sum[key] += count; places[key]++; count = 0
      }
      /errors? in context [0-9]+ of/ {
        flush(); count = $2; lib = ""; named = ""; entry = ""; caller = "?"; next
      }
      count > 0 && caller == "?" && /^==[0-9]+== +(at|by) 0x/ {
        line = $0
        sub(/^==[0-9]+== +(at|by) 0x[0-9A-F]+: /, "", line)
        gsub(/\(anonymous namespace\)/, "{anon}", line)
        obj = ""
        if (match(line, /\(in [^)]*\)$/)) {
          obj = substr(line, RSTART + 4, RLENGTH - 5); sub(/.*\//, "", obj)
        }
        fn = line; sub(/ \((in |[^ ]*:[0-9]+\)$).*$/, "", fn); sub(/\(.*$/, "", fn)
        # ct::call, the frame through which the library was called, is neither ours nor theirs.
        if (fn ~ /kestrove::ct::call</) next
        if (lib == "" && obj !~ /^vgpreload/) {
          if (obj ~ /^libcrypto/ || obj == gate) lib = "libcrypto"
          else if (obj ~ /^libnettle/) lib = "Nettle"
          else if (obj == "") lib = "ours"; else lib = obj
        }
        if (obj == "") {
          # Our frames: the first that is a function of ours, not an inlined template.
          if (fn ~ /^(kestrove::|{anon}::|main$)/) caller = fn
          next
        }
        if (obj !~ /^vgpreload/) {
          if (named == "" && fn != "???") named = fn
          entry = fn
        }
      }
      END { flush(); for (k in sum) printf "%12d %7d  %s\n", sum[k], places[k], k }
    ' "$work/$op.log" | sort -rn
  done
  exit 0
fi

# run_one <operation>: one operation under memcheck; leaves $work/<operation>.{log,status,time}.
run_one() {
  local op=$1 status=0 start=$EPOCHREALTIME
  # Enough frames to reach ct::call's from the deepest libcrypto function the suppressions trust.
  valgrind --tool=memcheck -v --suppressions=tests/ct/libraries.supp --error-exitcode=99 \
    --leak-check=no --num-callers=64 --log-file="$work/$op.log" "$gate" "$op" \
    >"$work/$op.out" 2>&1 || status=$?
  echo "$status" >"$work/$op.status"
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }' >"$work/$op.time"
}
export -f run_one
export work gate
printf '%s\n' "${operations[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

# The errors memcheck did not suppress, each with its first frames (enough to pass the checks'
# own frames and reach the function that made the call), after the line naming a laundered
# value where there is one. Each starts with "  report:".
show_ours() {
  awk '/^\*\*[0-9]+\*\* kestrove ct:/ { print "    " substr($0, index($0, " ") + 1); next }
       /^==[0-9]+== (Conditional jump|Use of uninit|Syscall param|Uninitialised byte)/ {
         print "  report:"; n = 9
       }
       n > 0 && /^==[0-9]+== *$/ { n = 0 }
       n > 0 { print "    " substr($0, index($0, " ") + 1); n-- }' "$1"
}

# Per operation: its time under memcheck, the reports that fail the gate, the libraries'
# reports, and the distinct stacks these came from ("places"; inflated where valgrind cannot
# unwind out of libcrypto's assembly and takes data for return addresses).
failed=0
printf '%-16s %7s  %-5s %12s %12s %8s\n' operation time ours libcrypto Nettle places
for op in "${operations[@]}"; do
  log=$work/$op.log
  status=$(cat "$work/$op.status")
  summary=$(grep -m1 'ERROR SUMMARY' "$log" || true)
  # "ERROR SUMMARY: <ours> errors from <places> contexts (suppressed: <n> from <places>)"
  ours=$(sed -E 's/.*SUMMARY: ([0-9]+) errors.*/\1/' <<<"$summary")
  places=$(sed -E 's/.*suppressed: [0-9]+ from ([0-9]+)\).*/\1/' <<<"$summary")
  count() {
    awk -v lib="$1" '$2 == "used_suppression:" && index($4, lib "-") == 1 { n += $3 }
                     END { print n + 0 }' "$log"
  }
  printf '%-16s %6ss  %-5s %12s %12s %8s\n' "$op" "$(cat "$work/$op.time")" "${ours:-?}" \
    "$(count libcrypto)" "$(count nettle)" "${places:-?}"
  if [ "$status" -eq 99 ] || [ "${ours:-1}" != 0 ]; then
    echo "  FAILED: memcheck reports a secret deciding a branch or an address outside libcrypto"
    echo "  and Nettle (the innermost frame first):"
    show_ours "$log"
    failed=1
  elif [ "$status" -ne 0 ]; then
    echo "  FAILED: the gate program exited with $status:"
    sed 's/^/    /' "$work/$op.out"
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "ct_gate: FAILED${plant:+ (plant $plant)}"
  exit 1
fi
echo "ct_gate: no secret decides a branch or an address in our code"
