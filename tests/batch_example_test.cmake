# SPDX-License-Identifier: Apache-2.0
# Runs a program of examples/batch, which drives kestrove-batch over its pipes (from bash, or
# from Node.js without its addon), against the built program; each prints "ok" last when every
# result was right. Run by CTest as
#   cmake -DSCRIPT=... -DINTERPRETER=<node|bash> -DBATCH=... [-DREQUIRE_TOOLS=ON]
#         -P batch_example_test.cmake
# Prints "SKIPPED:" (which CTest reports as a skip) when the interpreter is missing, or fails
# with -DREQUIRE_TOOLS=ON.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

find_program(RUNNER NAMES ${INTERPRETER})
if(NOT RUNNER)
  skip_or_fail("${INTERPRETER} is needed to run ${SCRIPT}")
  return()
endif()
run(COMMAND "${CMAKE_COMMAND}" -E env "KESTROVE_BATCH=${BATCH}" "${RUNNER}" "${SCRIPT}"
    RESULT status OUTPUT out ERROR err)
if(NOT status EQUAL 0 OR NOT out MATCHES "\nok\n$" OR NOT err STREQUAL "")
  message(FATAL_ERROR "${SCRIPT} exited ${status}\nstdout: [${out}]\nstderr: [${err}]")
endif()
