#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build and the tests need. Sourced by the other scripts.
# Skips apt entirely when everything is already there and libssl-dev is the newest version apt's
# lists offer, so a developer's rerun is quick (run apt-get update to refresh those lists).
# The second toolchain (clang 16 with libc++, GoogleTest's source to build against it, and
# libFuzzer) is installed only by the scripts that use it: KESTROVE_CLANG=1 before sourcing.
kestrove_packages=(build-essential cmake ninja-build pkg-config libssl-dev nettle-dev
                   libgtest-dev dpkg-dev file groff-base strace git python3-pytest lintian
                   mypy python3-setuptools python3-wheel python3-venv nlohmann-json3-dev
                   golang-go php8.2-cli php8.2-cgi php8.2-opcache phpunit composer
                   ${KESTROVE_EXTRA_PACKAGES:-})
if [ -n "${KESTROVE_CLANG:-}" ]; then
  kestrove_packages+=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev googletest)
fi

# Whether libssl-dev is older than the version apt's lists offer. kestrove links libcrypto's
# static archive into its binaries, so it must be built from the newest one: every OpenSSL
# security fix Debian has published reaches kestrove only through a rebuild.
kestrove_libssl_outdated() {
  local installed candidate
  installed=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null) || return 1
  candidate=$(apt-cache policy libssl-dev 2>/dev/null | awk '/Candidate:/ { print $2 }')
  [ -n "$installed" ] && [ -n "$candidate" ] && [ "$candidate" != "(none)" ] &&
    [ "$installed" != "$candidate" ]
}

kestrove_install_deps() {
  local missing=()
  for pkg in "${kestrove_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  # An older libssl-dev is brought up to date (apt-get install upgrades a package it names).
  if kestrove_libssl_outdated; then
    missing+=(libssl-dev)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

# kestrove_build <dir> [cmake option...]: configures (Ninja) and builds with both cores.
kestrove_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j2
}
