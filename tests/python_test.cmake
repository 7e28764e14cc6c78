# SPDX-License-Identifier: Apache-2.0
# Runs the Python package's tests (python/tests) with pytest against the built C library. Run by
# CTest as
#   cmake -DPYTHON=<python3> -DSOURCE_DIR=... -DLIBRARY=<libkestrove.so.N> -DKESTROVE=<binary>
#         [-DREQUIRE_TOOLS=ON] -P python_test.cmake
# Prints "SKIPPED:" (which CTest reports as a skip) when that Python has no pytest, unless
# REQUIRE_TOOLS is on.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

run(COMMAND "${PYTHON}" -c "import pytest" RESULT rc ERROR err)
if(NOT rc EQUAL 0)
  set(why "${PYTHON} cannot import pytest (Debian: python3-pytest): ${err}")
  if(REQUIRE_TOOLS)
    message(FATAL_ERROR "${why}")
  endif()
  message("SKIPPED: ${why}")
  return()
endif()

# Nothing written into the source tree: no bytecode, no pytest cache.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "KESTROVE_LIBRARY=${LIBRARY}" "KESTROVE_BINARY=${KESTROVE}"
    "KESTROVE_RECORDER=${RECORDER}"
    "PYTHONPATH=${SOURCE_DIR}/python" PYTHONDONTWRITEBYTECODE=1
    "${PYTHON}" -m pytest -q -p no:cacheprovider "${SOURCE_DIR}/python/tests"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pytest failed (${rc})")
endif()
