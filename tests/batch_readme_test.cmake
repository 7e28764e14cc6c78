# SPDX-License-Identifier: Apache-2.0
# Runs README.md's Python example for kestrove-batch (the first python block after "From
# Python, with the standard library only:") with the built program first on PATH; it must print
# the decrypted record. Run by CTest as
#   cmake -DREADME=... -DBATCH=... -DPYTHON=... -DWORK_DIR=... [-DREQUIRE_TOOLS=ON]
#         -P batch_readme_test.cmake
# Prints "SKIPPED:" (which CTest reports as a skip) without Python, or fails with
# -DREQUIRE_TOOLS=ON.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

if(NOT EXISTS "${PYTHON}")
  skip_or_fail("${PYTHON} is needed to run the README's Python example")
  return()
endif()
file(READ "${README}" text)
string(FIND "${text}" "From Python, with the standard library only:" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no Python example for kestrove-batch")
endif()
string(SUBSTRING "${text}" ${at} -1 text)
if(NOT text MATCHES "```python\n(.*)")
  message(FATAL_ERROR "no python block after the heading")
endif()
string(FIND "${CMAKE_MATCH_1}" "```" end)
string(SUBSTRING "${CMAKE_MATCH_1}" 0 ${end} code)
file(REMOVE_RECURSE "${WORK_DIR}")
file(WRITE "${WORK_DIR}/example.py" "${code}")
get_filename_component(bindir "${BATCH}" DIRECTORY)
run(COMMAND "${CMAKE_COMMAND}" -E env "PATH=${bindir}:$ENV{PATH}" "${PYTHON}"
            "${WORK_DIR}/example.py"
    RESULT status OUTPUT out ERROR err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "the launch code is 0000\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "the README's example (${WORK_DIR}/example.py) exited ${status}\n"
                      "stdout: [${out}]\nstderr: [${err}]")
endif()
