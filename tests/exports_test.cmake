# SPDX-License-Identifier: Apache-2.0
# The shared library's interface: its SONAME, and its dynamic symbols, which must be exactly
# the functions kestrove.h declares and those the Debian symbols file lists. Run by CTest as
#   cmake -DLIBRARY=<libkestrove.so.N> -DHEADER=<kestrove.h> -DSONAME=libkestrove.so.N
#         -DSYMBOLS=<symbols file> -DNM=<nm> -DREADELF=<readelf> -P exports_test.cmake

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

run(COMMAND "${READELF}" --dynamic "${LIBRARY}" OUTPUT dynamic)
if(NOT dynamic MATCHES "\\(SONAME\\) +Library soname: \\[${SONAME}\\]")
  message(FATAL_ERROR "${LIBRARY}: SONAME is not ${SONAME}:\n${dynamic}")
endif()

# Every defined dynamic symbol, versioned (name@@kestrove_0) or not; the version node's own
# entry is an absolute symbol named like the node.
run(COMMAND "${NM}" -D --defined-only "${LIBRARY}" OUTPUT listing)
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-f]* ([A-Za-z]) ([^@ ]+)(@@?([^ ]+))?$")
    message(FATAL_ERROR "unreadable nm line: ${line}")
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(version "${CMAKE_MATCH_4}")
  if(type STREQUAL "A" AND name MATCHES "^kestrove_[0-9]+$")
    continue()
  endif()
  if(NOT name MATCHES "^kestrove_")
    message(FATAL_ERROR "${LIBRARY} exports ${name} (${line}), which is not part of kestrove.h")
  endif()
  if(NOT version MATCHES "^kestrove_[0-9]+$")
    message(FATAL_ERROR "${name} has no kestrove_ symbol version: ${line}")
  endif()
  list(APPEND exported "${name}")
endforeach()

# The header's functions: every declaration of the form `kestrove_xxx(`.
file(READ "${HEADER}" header)
string(REGEX MATCHALL "[ *]kestrove_[a-z0-9_]+\\(" declared "${header}")
list(TRANSFORM declared REPLACE "^[ *](.*)\\($" "\\1")
list(REMOVE_DUPLICATES declared)
list(SORT declared)
list(SORT exported)
if(NOT declared STREQUAL exported OR declared STREQUAL "")
  message(FATAL_ERROR "exported: ${exported}\ndeclared in kestrove.h: ${declared}")
endif()

# The symbols file: "libkestrove.so.N <package> #MINVER#", then " <name>@<node> <version>".
file(STRINGS "${SYMBOLS}" lines)
list(GET lines 0 first)
if(NOT first MATCHES "^${SONAME} libkestrove[0-9]+ #MINVER#$")
  message(FATAL_ERROR "${SYMBOLS} is not for ${SONAME}: ${first}")
endif()
set(listed "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ (kestrove_[a-z][a-z0-9_]*)@kestrove_[0-9]+ [0-9.]+$")
    list(APPEND listed "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT listed)
if(NOT listed STREQUAL exported)
  message(FATAL_ERROR "exported: ${exported}\nlisted in ${SYMBOLS}: ${listed}")
endif()
message("exports exactly: ${exported}")
