# SPDX-License-Identifier: Apache-2.0
# Checks kestrove-batch's manual page, as the build writes it from docs/kestrove-batch.1,
# against the built program: it formats without warnings, carries the project's version,
# documents every option the usage lists, every mode of the protocol and every reason a
# response can name, and its example runs as written and prints what the page says. Run by
# CTest as
#   cmake -DPAGE=... -DBATCH=... -DVERSION=... -DWORK_DIR=... -P batch_manpage_test.cmake
# Prints "SKIPPED:" (which CTest reports as a skip) when groff or bash is missing, or fails
# with -DREQUIRE_TOOLS=ON.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/manpage_common.cmake")

file(READ "${PAGE}" source)
run(COMMAND "${BATCH}" -h RESULT status ERROR usage)
# Each option's line: "  -name int" for one that takes a value, "  -name" for a switch.
string(REGEX MATCHALL "\n  -[A-Za-z-]+( int)?\n" lines "${usage}")
set(options "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "\n  -([A-Za-z-]+)( int)?\n" "\\1" name "${line}")
  list(APPEND options "${name}")
endforeach()
if(NOT status EQUAL 2 OR NOT options)
  message(FATAL_ERROR "cannot read the usage text (status ${status}):\n${usage}")
endif()

if(NOT source MATCHES "\n\\.TH KESTROVE-BATCH 1 [0-9-]+ \"kestrove ${VERSION}\"")
  message(FATAL_ERROR "the .TH line of ${PAGE} does not name kestrove ${VERSION}")
endif()
manpage_check_hyphens("${PAGE}" "${source}" "${options}")

find_program(GROFF groff)
find_program(BASH bash)
if(NOT GROFF OR NOT BASH)
  skip_or_fail("groff and bash are needed to format the manual page and run its example")
  return()
endif()
manpage_format("${GROFF}" "${PAGE}" text)

foreach(name IN LISTS options)
  if(NOT text MATCHES "\n       -${name}( [a-z]+)?\n")
    message(FATAL_ERROR "the manual page has no entry for -${name}")
  endif()
endforeach()
# The modes the program answers (tests/batch_test.cpp runs each) and the reasons it gives.
foreach(mode newUser setup checkPass authorise changePass encrypt decrypt unlock release
             version rewrap rotate handles keyId envelopeEncrypt envelopeDecrypt
             envelopeRewrap envelopeRekey envelopeKeyId)
  if(NOT text MATCHES "\n   ${mode}\n       Reads ")
    message(FATAL_ERROR "the manual page has no subsection for mode ${mode}")
  endif()
endforeach()
foreach(reason wrong_password mismatched_credentials bad_ciphertext invalid_input
               cost_too_high no_memory internal_error invalid_argument invalid_request
               too_many_handles handle_expired)
  if(NOT text MATCHES "\n       ${reason}\n")
    message(FATAL_ERROR "the manual page has no entry for the reason ${reason}")
  endif()
endforeach()

# The example: every line of EXAMPLES set as code, run with the built program first on PATH.
set(expected "quarterly figures\nquarterly figures\n{\"id\":\"bye\",\"released\":true}\n"
             "{\"id\":7,\"error\":\"unknown handle\",\"reason\":\"invalid_request\"}\n")
string(JOIN "" expected ${expected})
manpage_run_example("${BASH}" "${text}" "coproc" "${BATCH}" "${WORK_DIR}" "${expected}")
