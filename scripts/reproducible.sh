#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that builds are reproducible: clones the current commit into two folders of different
# names and depths, builds each with no option (as a packager would) and packs its Debian
# packages, then compares the kestrove binary, the shared library and the packages byte for byte. Uncommitted
# changes are not part of the check. Exits non-zero, naming the files, when anything differs.
# Usage: scripts/reproducible.sh [cmake option...]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestrove_install_deps

commit=$(git rev-parse HEAD)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trees=("$work/one/kestrove" "$work/second/deeper/kestrove-copy")
for tree in "${trees[@]}"; do
  git clone -q --no-checkout "$PWD" "$tree"
  git -C "$tree" checkout -q --detach "$commit"
  (cd "$tree" && kestrove_build build -DKESTROVE_BUILD_TESTS=OFF "$@" >/dev/null &&
    cpack --config build/CPackConfig.cmake -B build/packages >/dev/null)
done

a=${trees[0]}/build
b=${trees[1]}/build
# The commands, the shared library (not its symlinks) and the packages.
compared=(bin/kestrove bin/kestrove-batch)
for lib in "$a"/lib/libkestrove.so.*.*; do
  [ -e "$lib" ] && compared+=("lib/$(basename "$lib")")
done
for deb in "$a"/packages/*.deb; do
  compared+=("packages/$(basename "$deb")")
done
[ ${#compared[@]} -gt 1 ] || { echo "reproducible.sh: no Debian package was made" >&2; exit 1; }
different=()
for file in "${compared[@]}"; do
  cmp -s "$a/$file" "$b/$file" || different+=("$file")
done
if [ ${#different[@]} -gt 0 ]; then
  echo "reproducible.sh: two builds of $commit differ in: ${different[*]}" >&2
  exit 1
fi
echo "reproducible: ${compared[*]} identical in two builds of $commit"
