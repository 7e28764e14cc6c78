# SPDX-License-Identifier: Apache-2.0
# Runs one of README.md's Python examples for kestrove-batch (the first python block after the
# text MARKER, by default "From Python, with the standard library only:") with the built
# program first on PATH; it must print EXPECTED (by default the decrypted record of that
# example) and nothing on standard error. Run by CTest as
#   cmake -DREADME=... -DBATCH=... -DPYTHON=... -DWORK_DIR=... [-DMARKER=... -DEXPECTED=...]
#         [-DREQUIRE_TOOLS=ON] -P batch_readme_test.cmake
# Prints "SKIPPED:" (which CTest reports as a skip) without Python, or fails with
# -DREQUIRE_TOOLS=ON.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

if(NOT EXISTS "${PYTHON}")
  skip_or_fail("${PYTHON} is needed to run the README's Python example")
  return()
endif()
if(NOT DEFINED MARKER)
  set(MARKER "From Python, with the standard library only:")
  set(EXPECTED "the launch code is 0000")
endif()
file(READ "${README}" text)
string(FIND "${text}" "${MARKER}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no text \"${MARKER}\" before an example")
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
if(NOT status EQUAL 0 OR NOT out STREQUAL "${EXPECTED}\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "the README's example (${WORK_DIR}/example.py) exited ${status}\n"
                      "stdout: [${out}]\nstderr: [${err}]")
endif()
