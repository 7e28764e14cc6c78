# SPDX-License-Identifier: Apache-2.0
# Runs lintian, Debian's policy checker, on every .deb in DEB_DIR (the packages the
# debian_packages test made, whichever they are) and fails on any error or warning, and on any
# informational, pedantic or experimental tag not judged acceptable in the table below. Run by
# CTest as
#   cmake -DDEB_DIR=... [-DREQUIRE_TOOLS=ON] -P lintian_test.cmake
#   cmake -DSELF_TEST=ON -DWORK_DIR=... [-DREQUIRE_TOOLS=ON] -P lintian_test.cmake
# The second form checks the check: it builds a package with known faults and requires lintian's
# errors about them to fail this script. Prints "SKIPPED:" (which CTest reports as a skip) when
# lintian or dpkg-deb is missing, unless REQUIRE_TOOLS is on (as in CI), where that fails.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

# Tags below warning level that are right for these packages, each with the reason.
# tag | why it stays
# None for packages of an optimised GCC build (-DFORTIFIED=1): lintian reports nothing at any
# level on them.
set(accepted)
# Other builds: a Debug or sanitizer build has no _FORTIFY_SOURCE (KestroveBuildFlags.cmake),
# and clang 16 with Debian 12's glibc 2.36 checks only the calls it has builtins for (memcpy,
# memmove), not read, poll or the printf family; a binary that calls those and no checked
# function gets this tag. The fortified GCC build of the same code must pass without it, and
# elf_hardening checks the flags themselves.
if(NOT FORTIFIED)
  list(APPEND accepted "hardening-no-fortify-functions|no checked calls without GCC's fortify")
endif()

function(missing_tool what)
  if(REQUIRE_TOOLS)
    message(FATAL_ERROR "${what} is needed to check the Debian packages")
  endif()
  message("SKIPPED: ${what} is needed to check the Debian packages")
endfunction()

find_program(LINTIAN lintian)
find_program(DPKG_DEB dpkg-deb)
if(NOT LINTIAN OR NOT DPKG_DEB)
  missing_tool("lintian (and dpkg-deb)")
  return()
endif()

# lint(<deb>... OUT <var>): the tags lintian gives, one "<letter>|<package>|<tag>|<line>" each.
function(lint)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "OUT" "")
  # Every level, pedantic and experimental included; no overrides are shipped to hide any.
  run(COMMAND "${LINTIAN}" --display-level ">=pedantic" --display-experimental
                --tag-display-limit 0 --no-cfg --fail-on none ${ARG_UNPARSED_ARGUMENTS}
      RESULT rc OUTPUT out ERROR err)
  # Tags are read off the output below; a non-zero status means lintian could not check.
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian failed (${rc}):\n${out}${err}")
  endif()
  string(REPLACE ";" "," out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(tags "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([EWIPXO]): ([^ :]+)( [a-z]+)?: ([A-Za-z0-9_.+-]+)")
      list(APPEND tags "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}|${CMAKE_MATCH_4}|${line}")
    elseif(NOT line STREQUAL "" AND NOT line MATCHES "^N:")
      message(FATAL_ERROR "unexpected lintian output: ${line}")
    endif()
  endforeach()
  set(${ARG_OUT} "${tags}" PARENT_SCOPE)
endfunction()

# judge(<tags> <out>): the lines of the tags that fail: errors and warnings always, lower levels
# unless accepted above. Overridden tags ("O:") cannot occur: no package ships overrides.
function(judge tags out)
  set(accepted_tags "")
  foreach(entry IN LISTS accepted)
    string(REGEX REPLACE "\\|.*" "" tag "${entry}")
    list(APPEND accepted_tags "${tag}")
  endforeach()
  set(failing "")
  foreach(entry IN LISTS tags)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 level)
    list(GET fields 2 tag)
    list(GET fields 3 line)
    if(level MATCHES "^[EWO]$" OR NOT tag IN_LIST accepted_tags)
      list(APPEND failing "${line}")
    endif()
  endforeach()
  set(${out} "${failing}" PARENT_SCOPE)
endfunction()

if(SELF_TEST)
  # A package with what the real ones once lacked: no copyright file, no changelog, a manual
  # page left uncompressed.
  set(root "${WORK_DIR}/broken")
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(WRITE "${root}/DEBIAN/control" "Package: kestrove-broken
Version: 0.0.1
Architecture: all
Maintainer: kestrove developers <kestrove@example.org>
Section: utils
Priority: optional
Description: a package with known faults
 It exists to show that the lintian check fails on them.
")
  file(WRITE "${root}/usr/share/man/man1/kestrove-broken.1"
       ".TH KESTROVE-BROKEN 1\n.SH NAME\nkestrove-broken \\- nothing\n")
  run(COMMAND "${DPKG_DEB}" --root-owner-group --build "${root}" "${WORK_DIR}/broken.deb")
  lint("${WORK_DIR}/broken.deb" OUT tags)
  judge("${tags}" failing)
  foreach(tag no-copyright-file no-changelog uncompressed-manual-page)
    if(NOT failing MATCHES "(^|;)E: kestrove-broken[^;]*: ${tag}( |;|$)")
      message(FATAL_ERROR "the check let ${tag} pass; lintian said:\n${tags}")
    endif()
  endforeach()
  return()
endif()

file(GLOB debs "${DEB_DIR}/*.deb")
if(debs STREQUAL "")
  missing_tool("a package built by the debian_packages test (none in ${DEB_DIR})")
  return()
endif()
lint(${debs} OUT tags)
judge("${tags}" failing)
list(JOIN debs "\n  " checked)
message("lintian checked:\n  ${checked}")
foreach(entry IN LISTS tags)
  string(REGEX REPLACE "^[^|]*\\|[^|]*\\|[^|]*\\|" "" line "${entry}")
  message("  ${line}")
endforeach()
if(failing)
  list(JOIN failing "\n  " shown)
  message(FATAL_ERROR "lintian objects to the packages:\n  ${shown}")
endif()
