# SPDX-License-Identifier: Apache-2.0
# Checks the manual page, as the build writes it from docs/kestrove.1, against the built binary:
# it formats without warnings, documents every option and every mode the usage text lists (each
# mode with its inputs and outputs in order), carries the project's version, and its worked
# example runs as written and prints what the page says. Run by CTest as
#   cmake -DPAGE=... -DKESTROVE=... -DVERSION=... -DWORK_DIR=... -P manpage_test.cmake
# Prints "SKIPPED:" (which CTest reports as a skip) when groff or bash is missing, or fails
# with -DREQUIRE_TOOLS=ON.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/manpage_common.cmake")

set(page "${PAGE}")
file(READ "${page}" source)

# What the binary says about itself: its options, and each mode's inputs -> outputs.
run(COMMAND "${KESTROVE}" -h RESULT status ERROR usage)
string(REGEX MATCHALL "\n  -[A-Za-z]+ string\n" lines "${usage}")
set(options "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "\n  -([A-Za-z]+) string\n" "\\1" name "${line}")
  list(APPEND options "${name}")
endforeach()
string(REGEX MATCHALL "\t[A-Za-z]+:[A-Za-z,]* -> [A-Za-z/,]+" modes "${usage}")
list(LENGTH options option_count)
list(LENGTH modes mode_count)
if(NOT status EQUAL 2 OR option_count LESS 2 OR mode_count LESS 2)
  message(FATAL_ERROR "cannot read the usage text (status ${status}):\n${usage}")
endif()

if(NOT source MATCHES "\n\\.TH KESTROVE 1 [0-9-]+ \"kestrove ${VERSION}\"")
  message(FATAL_ERROR "the .TH line of ${page} does not name kestrove ${VERSION}")
endif()
manpage_check_hyphens("${page}" "${source}" "${options}")

find_program(GROFF groff)
find_program(BASH bash)
if(NOT GROFF OR NOT BASH)
  skip_or_fail("groff and bash are needed to format the manual page and run its example")
  return()
endif()

manpage_format("${GROFF}" "${page}" text)

# Each option is an entry of its own, "-name value".
foreach(name IN LISTS options)
  if(NOT text MATCHES "\n       -${name} [a-z]+\n")
    message(FATAL_ERROR "the manual page has no entry for -${name}")
  endif()
endforeach()

# Each mode has a subsection, which names the mode's inputs as options and then its outputs, in
# the order the usage gives them.
foreach(mode IN LISTS modes)
  string(REGEX MATCH "\t([A-Za-z]+):([A-Za-z,]*) -> ([A-Za-z/,]+)" _ "${mode}")
  set(name "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" inputs "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "[,/]" ";" outputs "${CMAKE_MATCH_3}")
  if(NOT text MATCHES "\n   ${name}\n       ([^\n]*)\n")
    message(FATAL_ERROR "the manual page has no subsection for mode ${name}")
  endif()
  set(entry "${CMAKE_MATCH_1}")
  set(pattern "")
  foreach(input IN LISTS inputs)
    string(APPEND pattern ".*-${input}[^A-Za-z]")
  endforeach()
  foreach(output IN LISTS outputs)
    # Outputs named like options (uPri, mPub) or as literal words (true, false).
    if(output IN_LIST options OR output MATCHES "^(true|false)$")
      string(APPEND pattern ".*[^A-Za-z-]${output}[^A-Za-z]")
    endif()
  endforeach()
  if(NOT entry MATCHES "${pattern}")
    message(FATAL_ERROR "mode ${name}: the manual page does not list, in order, what the usage "
                        "gives (${mode}):\n${entry}")
  endif()
endforeach()

# The worked example: every line of EXAMPLES set as code, run with the built binary first on
# PATH. The page says it prints true, the plaintext twice, true and the plaintext again.
manpage_run_example("${BASH}" "${text}" "-mode changePass" "${KESTROVE}" "${WORK_DIR}"
  "true\nquarterly figures\nquarterly figures\ntrue\nquarterly figures\n")
