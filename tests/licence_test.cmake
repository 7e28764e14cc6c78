# SPDX-License-Identifier: Apache-2.0
# Checks the licence of the source tree: LICENSE holds the Apache License 2.0, and every source,
# header, script, CMake, Python, JavaScript, TypeScript, gyp, Go, PHP and manual-page file of ours
# names it in an SPDX line at its top (the first line, or the first after a shebang, PHP's
# opening tag, or the defines PHP's FFI needs at the top of a header). Data files
# (known-answer fixtures, corpora, Markdown, JSON, which has no comments) are exempt. Run by CTest as
#   cmake -DSOURCE_DIR=... -P licence_test.cmake
# The files checked are those git tracks when SOURCE_DIR is a checkout, and otherwise every file
# below it outside build folders (an unpacked source release has no .git).
#   cmake -DSELF_TEST=ON -DWORK_DIR=... -P licence_test.cmake
# checks the check: it builds a small tree with known faults and requires exactly those to be
# reported.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

set(spdx "SPDX-License-Identifier: Apache-2.0")

# Whether a file is one that must carry the SPDX line: by its name, or by a shebang.
function(needs_spdx root path out)
  set(${out} TRUE PARENT_SCOPE)
  get_filename_component(name "${path}" NAME)
  if(name MATCHES "^CMakeLists\\.txt$" OR
     name MATCHES "\\.(c|cc|cpp|cxx|h|hh|hpp|py|pyi|sh|bash|cmake|in|1|toml|pc|js|ts|gyp|go|php)$")
    return()
  endif()
  # Headers without an extension that stand in for standard ones (fuzz/compat/).
  if(path MATCHES "(^|/)compat/[a-z_]+$")
    return()
  endif()
  if(NOT IS_SYMLINK "${root}/${path}")
    file(READ "${root}/${path}" start LIMIT 2 HEX)
    if(start STREQUAL "2321")  # "#!"
      return()
    endif()
  endif()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# The tracked files below root that must carry the SPDX line and lack it, in out.
function(missing_spdx root out)
  set(files "")
  if(EXISTS "${root}/.git")
    find_program(GIT git)
  endif()
  if(GIT)
    # Names as they are, not quoted, whatever characters they hold.
    run(COMMAND "${GIT}" -C "${root}" -c core.quotePath=false ls-files OUTPUT listing)
    string(REGEX REPLACE "\n$" "" listing "${listing}")
    string(REPLACE "\n" ";" files "${listing}")
  else()
    file(GLOB_RECURSE files LIST_DIRECTORIES FALSE RELATIVE "${root}" "${root}/*")
    list(FILTER files EXCLUDE REGEX "^(build[^/]*|\\.git)/")
  endif()
  # Known-answer data and fuzz corpora are data whatever their names.
  list(FILTER files EXCLUDE REGEX "^tests/fixtures/.*\\.txt$")
  set(missing "")
  foreach(path IN LISTS files)
    if(NOT EXISTS "${root}/${path}" OR IS_DIRECTORY "${root}/${path}")
      continue()  # deleted in the work tree, or a submodule
    endif()
    needs_spdx("${root}" "${path}" needed)
    if(NOT needed)
      continue()
    endif()
    file(STRINGS "${root}/${path}" head LIMIT_COUNT 4)
    list(LENGTH head count)
    set(found FALSE)
    # The SPDX line comes first, after only what a format requires before any comment: a
    # shebang, PHP's opening tag, or the FFI_SCOPE and FFI_LIB lines that PHP's FFI reads only
    # at the very top of a header it loads.
    set(index 0)
    while(index LESS count)
      list(GET head ${index} line)
      if(line MATCHES "${spdx}$")
        set(found TRUE)
        break()
      elseif(NOT line MATCHES "^(#!|<\\?php$|#define FFI_(SCOPE|LIB) )" OR
             (index GREATER 0 AND line MATCHES "^#!"))
        break()
      endif()
      math(EXPR index "${index} + 1")
    endwhile()
    if(NOT found)
      list(APPEND missing "${path}")
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

if(SELF_TEST)
  set(root "${WORK_DIR}/tree")
  file(REMOVE_RECURSE "${WORK_DIR}")
  # path | contents (\n written as \\n) | reported?
  set(cases
    "good.cpp|// ${spdx}\\nint x = 1\\n|no"
    "tool.sh|#!/bin/sh\\n# ${spdx}\\necho\\n|no"
    "noext|#!/usr/bin/env python3\\n# ${spdx}\\n|no"
    "sub/CMakeLists.txt|# ${spdx}\\nproject(x)\\n|no"
    "tests/fixtures/kat.txt|key=value\\n|no"
    "notes.md|# notes\\n|no"
    "build-x/generated.cpp|int y = 2\\n|no"
    "bad.hpp|#pragma once\\n|yes"
    "late.sh|#!/bin/sh\\necho\\n# ${spdx}\\n|yes"
    "sub/CMakeLists.txt.in|project(y)\\n|yes"
    "script|#!/bin/sh\\nexit 0\\n|yes"
    "compat/expected|#pragma once\\n|yes"
    "other.py|# SPDX-License-Identifier: MIT\\n|yes"
    "blank.cmake|\\n|yes"
    "pkg/index.js|// ${spdx}\\n'use strict'\\n|no"
    "pkg/index.d.ts|export type T = string\\n|yes"
    "pkg/package.json|{}\\n|no"
    "go/kestrove.go|// ${spdx}\\npackage kestrove\\n|no"
    "go/late.go|package kestrove\\n// ${spdx}\\n|yes"
    "php/src/A.php|<?php\\n// ${spdx}\\n|no"
    "php/src/B.php|<?php\\nnamespace Kestrove\\n// ${spdx}\\n|yes"
    "php/ffi.h|#define FFI_SCOPE \"X\"\\n#define FFI_LIB \"x.so\"\\n/* ${spdx}\\n|no"
    "php/late.h|#define OTHER 1\\n/* ${spdx}\\n|yes")
  set(expected "")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 path)
    list(GET case 1 text)
    list(GET case 2 reported)
    string(REPLACE "\\n" "\n" text "${text}")
    file(WRITE "${root}/${path}" "${text}")
    if(reported)
      list(APPEND expected "${path}")
    endif()
  endforeach()
  missing_spdx("${root}" missing)
  list(SORT missing)
  list(SORT expected)
  if(NOT missing STREQUAL expected)
    message(FATAL_ERROR "the check reported [${missing}], expected [${expected}]")
  endif()
  return()
endif()

# LICENSE: the Apache License 2.0 in full, byte for byte the text Debian ships where it does.
set(licence "${SOURCE_DIR}/LICENSE")
if(NOT EXISTS "${licence}")
  message(FATAL_ERROR "no LICENSE at the top of the tree")
endif()
file(READ "${licence}" text)
foreach(part "Apache License\n *Version 2\\.0, January 2004\n"
             "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"
             "END OF TERMS AND CONDITIONS"
             "APPENDIX: How to apply the Apache License to your work\\.")
  if(NOT text MATCHES "${part}")
    message(FATAL_ERROR "LICENSE is not the full Apache License 2.0: no \"${part}\"")
  endif()
endforeach()
set(common "/usr/share/common-licenses/Apache-2.0")
if(EXISTS "${common}")
  file(SHA256 "${licence}" ours)
  file(SHA256 "${common}" theirs)
  if(NOT ours STREQUAL theirs)
    message(FATAL_ERROR "LICENSE differs from ${common}")
  endif()
endif()

missing_spdx("${SOURCE_DIR}" missing)
if(missing)
  list(JOIN missing "\n  " shown)
  message(FATAL_ERROR "no \"${spdx}\" line at the top (first line, or first after a "
                      "shebang, PHP's opening tag or PHP's FFI defines) of:\n  ${shown}")
endif()
