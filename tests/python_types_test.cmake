# SPDX-License-Identifier: Apache-2.0
# The Python package's annotations, checked with Debian's mypy in its strictest mode, for the
# oldest Python the package supports: the package itself, a sample that uses every function as
# an application would (python/tests/typing_sample.py), the Python example
# (examples/python/cycle.py), and a file of mistakes each of which mypy must catch
# (python/tests/typing_misuse.py: --strict reports any of its `type: ignore` comments that no
# error needed). Run by CTest as
#   cmake -DPYTHON=<python3> -DSOURCE_DIR=... -DWORK_DIR=... [-DREQUIRE_TOOLS=ON]
#         -P python_types_test.cmake
# Skips without mypy (Debian: mypy), unless REQUIRE_TOOLS is on.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

run(COMMAND "${PYTHON}" -m mypy --version RESULT rc OUTPUT version ERROR err)
if(NOT rc EQUAL 0)
  skip_or_fail("${PYTHON} cannot run mypy (Debian: mypy): ${err}")
  return()
endif()

# The oldest Python of pyproject.toml's requires-python.
file(READ "${SOURCE_DIR}/python/pyproject.toml" pyproject)
if(NOT pyproject MATCHES "\nrequires-python = \">=([0-9]+\\.[0-9]+)\"")
  message(FATAL_ERROR "python/pyproject.toml states no requires-python = \">=X.Y\"")
endif()
set(oldest "${CMAKE_MATCH_1}")

# Its cache in the build tree; nothing written into the source tree.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "MYPYPATH=${SOURCE_DIR}/python"
    "${PYTHON}" -m mypy --strict --python-version "${oldest}" --cache-dir "${WORK_DIR}/cache"
    --no-color-output "${SOURCE_DIR}/python/kestrove" "${SOURCE_DIR}/python/tests/typing_sample.py"
    "${SOURCE_DIR}/python/tests/typing_misuse.py" "${SOURCE_DIR}/examples/python/cycle.py"
    "${SOURCE_DIR}/examples/team-store/team_store.py"
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(STRIP "${version}" version)
message("${version}, --python-version ${oldest}: ${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mypy --strict failed (${rc})")
endif()
