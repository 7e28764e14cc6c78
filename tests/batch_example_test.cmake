# SPDX-License-Identifier: Apache-2.0
# Runs examples/batch/node_batch.js, a Node.js program driving kestrove-batch over its pipes,
# against the built program; it prints "ok" last when every result was right. Run by CTest as
#   cmake -DSCRIPT=... -DBATCH=... [-DREQUIRE_TOOLS=ON] -P batch_example_test.cmake
# Prints "SKIPPED:" (which CTest reports as a skip) when node is missing, or fails with
# -DREQUIRE_TOOLS=ON.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

find_program(NODE NAMES node nodejs)
if(NOT NODE)
  skip_or_fail("node is needed to run the Node.js example")
  return()
endif()
run(COMMAND "${CMAKE_COMMAND}" -E env "KESTROVE_BATCH=${BATCH}" "${NODE}" "${SCRIPT}"
    RESULT status OUTPUT out ERROR err)
if(NOT status EQUAL 0 OR NOT out MATCHES "refused: decryption error \\(wrong_password\\)\nok\n$")
  message(FATAL_ERROR "${SCRIPT} exited ${status}\nstdout: [${out}]\nstderr: [${err}]")
endif()
