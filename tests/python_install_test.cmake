# SPDX-License-Identifier: Apache-2.0
# The Python package installs offline, as docs/packaging.md says: into a virtual environment that sees the
# system's packages, with pip and Debian's setuptools and wheel, from a copy of python/ (a build
# writes into the directory it builds from), with no index and no download. The installed
# package then imports from the environment and loads the built library. Run by CTest as
#   cmake -DPYTHON=<python3> -DSOURCE_DIR=... -DWORK_DIR=... -DLIBRARY=<libkestrove.so.N>
#         -DVERSION=... [-DREQUIRE_TOOLS=ON] -P python_install_test.cmake
# Skips without venv, ensurepip, setuptools or wheel (Debian: python3-venv, python3-setuptools,
# python3-wheel), unless REQUIRE_TOOLS is on.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

run(COMMAND "${PYTHON}" -c "import venv, ensurepip, setuptools, wheel" RESULT rc ERROR err)
if(NOT rc EQUAL 0)
  skip_or_fail("${PYTHON} lacks venv, ensurepip, setuptools or wheel (Debian: python3-venv, python3-setuptools, python3-wheel): ${err}")
  return()
endif()

# What python/ holds before, to show that nothing was written into it.
function(listing out)
  file(GLOB_RECURSE files LIST_DIRECTORIES TRUE RELATIVE "${SOURCE_DIR}/python"
    "${SOURCE_DIR}/python/*")
  list(FILTER files EXCLUDE REGEX "(^|/)__pycache__(/|$)")
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()
listing(before)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(COPY "${SOURCE_DIR}/python/" DESTINATION "${WORK_DIR}/source"
  PATTERN "__pycache__" EXCLUDE)
set(venv "${WORK_DIR}/venv")
# No cache, no version check, no user configuration: only what is on this machine is used.
set(quiet_pip PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_CONFIG_FILE=/dev/null
  PYTHONNOUSERSITE=1)
run(COMMAND "${PYTHON}" -m venv --system-site-packages "${venv}")
run(COMMAND "${CMAKE_COMMAND}" -E env --unset=PIP_FIND_LINKS --unset=PIP_INDEX_URL ${quiet_pip}
  "${venv}/bin/python" -m pip install --no-build-isolation --no-index "${WORK_DIR}/source"
  OUTPUT out)
message("${out}")

# Imported from the environment, from any directory, with its marker for type checkers.
set(check [[
import os, sys, kestrove
here = os.path.dirname(kestrove.__file__)
assert here.startswith(sys.prefix), (here, sys.prefix)
assert os.path.isfile(os.path.join(here, "py.typed")), "no py.typed"
print(kestrove.__version__, kestrove.library_version(),
      kestrove.check_pass("correct horse battery staple",
                          "$2a$04$MSu1jZIakJaUW8LHT0BSAO9sKdR0MVUrbB13oATlQGBTKeaxBkS5i"))
]])
run(COMMAND "${CMAKE_COMMAND}" -E env --unset=PYTHONPATH "KESTROVE_LIBRARY=${LIBRARY}"
  PYTHONDONTWRITEBYTECODE=1 "${venv}/bin/python" -c "${check}"
  OUTPUT out)
if(NOT out STREQUAL "${VERSION} ${VERSION} True\n")
  message(FATAL_ERROR "the installed package printed: ${out}")
endif()

listing(after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "installing wrote into ${SOURCE_DIR}/python:\n  before: ${before}\n"
                      "  after: ${after}")
endif()
