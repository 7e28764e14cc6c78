# SPDX-License-Identifier: Apache-2.0
# Debian packages, made with `cpack` in a configured build directory once it is built:
#   kestrove_<version>_<arch>.deb      the commands (runtime component)
#   libkestrove0_<version>_<arch>.deb  the C interface's shared library (library component)
#   kestrove-dev_<version>_<arch>.deb  the static library, headers and CMake package, and the
#                                      C interface's header, pkg-config file and .so link
#   python3-kestrove_<version>_all.deb the Python package over libkestrove0 (python component)
# All land in the build directory (or the one given with `cpack -B`).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrove)
set(CPACK_PACKAGE_VENDOR "kestrove developers")
set(KESTROVE_PACKAGE_CONTACT "kestrove developers <kestrove@example.org>"
    CACHE STRING "Maintainer named in the Debian packages")
set(CPACK_PACKAGE_CONTACT "${KESTROVE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "creates and guards the RSA key material of a shared encrypted store")
set(CPACK_PACKAGE_DESCRIPTION [[
kestrove is a short-lived command-line tool: one invocation performs one
operation on the key material of an encrypted data store shared by several
users, and keeps no state. The material: a master RSA key pair, one
password-sealed key pair per user, the master key wrapped for each
authorised user, and bcrypt hashes of the passwords. kestrove-batch
performs the same operations for JSON requests read line by line on its
standard input, so that no secret appears on a command line, and keeps
a user's master key unlocked for many decryptions.]])
# What Debian policy asks of each package and `cmake --install` has no use for: a copyright
# file, the changelog and compressed manual pages; and stripping as Debian strips (the binary
# without its debugging information, archives without theirs). KestroveDebianFiles.cmake does
# it on the staged files of every package, whichever components there are.
set(CPACK_STRIP_FILES OFF)
find_program(KESTROVE_GZIP gzip REQUIRED)
mark_as_advanced(KESTROVE_GZIP)
set(CPACK_KESTROVE_GZIP "${KESTROVE_GZIP}")
set(CPACK_KESTROVE_STRIP "${CMAKE_STRIP}")
set(CPACK_KESTROVE_CHANGELOG "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
list(APPEND CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/KestroveDebianFiles.cmake")
# The licence, for generators that show one; the Debian packages name it in their copyright file.
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime library development python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kestrove)
# Debian descriptions: CPack puts the summary line first.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The runtime package depends on exactly the shared libraries the binary links (libnettle8, the
# C and C++ runtimes; libcrypto is linked in), as dpkg-shlibdeps reads them off the binary.
# CPack needs `file` for that as well; without either tool the list is written out by hand.
find_program(KESTROVE_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(KESTROVE_FILE_PROGRAM file)
mark_as_advanced(KESTROVE_DPKG_SHLIBDEPS KESTROVE_FILE_PROGRAM)
if(KESTROVE_DPKG_SHLIBDEPS AND KESTROVE_FILE_PROGRAM)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
      "libc6, libnettle8, libstdc++6, libgcc-s1")
endif()

# The shared library, named after its SONAME as Debian policy asks (libkestrove.so.0 is in
# libkestrove0), with a shlibs file so that packages built against it depend on it, and the
# ldconfig trigger. Its Depends come from dpkg-shlibdeps, like the command's.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME "libkestrove${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Before 1.0 a minor release may change the interface, so a program built against this version
# needs at least it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION [[
The shared library libkestrove.so.0 exports kestrove's C interface: the seven
operations of the kestrove command on raw bytes, and a handle that unlocks a
user's copy of the master key once for many decryptions. Other languages
bind it (the Python package kestrove does, with ctypes).]])
# The loader's cache is refreshed by dpkg's ldconfig trigger (cmake/debian/library/triggers),
# as policy asks, not by maintainer scripts that run ldconfig: CPack writes those for a library
# under /usr/lib unless the package brings its own postinst and postrm, which naming them here
# stands for (they do not exist, and CPack only warns that it has nothing to add).
# Its symbols file gives, for each exported function, the version that brought it, so that a
# program depends on the oldest library that has what it calls (tests/exports_test.cmake checks
# that it lists exactly the library's exports).
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/library/triggers"
    "${CMAKE_CURRENT_LIST_DIR}/debian/library/symbols"
    "${CMAKE_CURRENT_LIST_DIR}/debian/library/none/postinst"
    "${CMAKE_CURRENT_LIST_DIR}/debian/library/none/postrm")
if(KESTROVE_DPKG_SHLIBDEPS AND KESTROVE_FILE_PROGRAM)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS
      "libc6, libnettle8, libstdc++6, libgcc-s1")
endif()

# The programs and the shared library carry libcrypto's static archive from libssl-dev: their
# packages say which version of Debian's openssl source they were built from (Built-Using, as
# policy asks of a package that embeds another's code), so that the archive's tools can tell
# which must be rebuilt after an OpenSSL update. CPack has no variable for the field; it writes
# the Section value as given, so the field follows it on a line of its own.
find_program(KESTROVE_DPKG_QUERY dpkg-query)
mark_as_advanced(KESTROVE_DPKG_QUERY)
if(KESTROVE_DPKG_QUERY)
  execute_process(COMMAND "${KESTROVE_DPKG_QUERY}" -W "-f=\${source:Version}" libssl-dev
    OUTPUT_VARIABLE KESTROVE_OPENSSL_SOURCE_VERSION RESULT_VARIABLE kestrove_dpkg_status
    ERROR_QUIET)
  if(kestrove_dpkg_status EQUAL 0 AND KESTROVE_OPENSSL_SOURCE_VERSION MATCHES "^[0-9][^\n ]*$")
    set(kestrove_built_using "\nBuilt-Using: openssl (= ${KESTROVE_OPENSSL_SOURCE_VERSION})")
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "utils${kestrove_built_using}")
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION "libs${kestrove_built_using}")
  endif()
endif()

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME kestrove-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION [[
The kestrove library (static), its C++23 headers and its CMake package, for
programs that perform the operations of the kestrove command themselves:
find_package(kestrove) and link kestrove::kestrove. Also the C interface's
header kestrove.h and its pkg-config file: pkg-config --libs kestrove.]])
# What a program linking the static library needs to build, and the shared library that
# libkestrove.so points to.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libssl-dev (>= 3.0.0), nettle-dev, ${CPACK_DEBIAN_LIBRARY_PACKAGE_NAME} (= ${PROJECT_VERSION})")

# The Python package: pure Python, so for every architecture, over the library of the same
# version; Debian's python3 byte-compiles it on first import (no maintainer scripts).
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kestrove)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= 3.9), ${CPACK_DEBIAN_LIBRARY_PACKAGE_NAME} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION [[
The Python module kestrove performs the operations of the kestrove command
in-process, through the C interface of libkestrove0 (ctypes, standard
library only): keys, salts and ciphertexts as bytes, passwords and data as
bytes or str, failures raised as kestrove.Error with the command's message,
and unlock once, decrypt many.]])

set(CPACK_VERBATIM_VARIABLES ON)
# Source releases are made by scripts/release.sh from the committed tree (git archive), not by
# CPack's source generator, which would take whatever untracked files lie in the tree.
set(CPACK_SOURCE_GENERATOR "")

include(CPack)
