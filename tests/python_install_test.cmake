# SPDX-License-Identifier: Apache-2.0
# The Python package installs offline as docs/packaging.md and python/README.md say, with their
# commands as written (the two must agree): into a virtual environment that sees the system's
# packages, with pip and Debian's setuptools and wheel, from a copy of python/ (a build writes
# into the directory it builds from), with no index and no download, and with a python3 first
# on PATH that is not Debian's (as pyenv's is on many machines), which the commands must not
# use. The installed package then imports from the environment and loads the built library.
# Run by CTest as
#   cmake -DPYTHON=<python3> -DSOURCE_DIR=... -DWORK_DIR=... -DLIBRARY=<libkestrove.so.N>
#         -DVERSION=... [-DREQUIRE_TOOLS=ON] -P python_install_test.cmake
# Skips without bash, venv, ensurepip, setuptools or wheel (Debian: python3-venv,
# python3-setuptools, python3-wheel), unless REQUIRE_TOOLS is on.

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

find_program(BASH bash)
if(NOT BASH)
  skip_or_fail("bash is needed to run the documented install commands")
  return()
endif()

# The documented commands: the indented lines after "/usr/bin/python3 -m venv" up to the first
# line that is not indented, the same in both documents.
function(documented_commands file out)
  file(READ "${file}" text)
  if(NOT text MATCHES "\n(    [^\n]*-m venv [^\n]*\n(    [^\n]*\n)*)")
    message(FATAL_ERROR "${file} shows no install commands")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
documented_commands("${SOURCE_DIR}/docs/packaging.md" commands)
documented_commands("${SOURCE_DIR}/python/README.md" readme_commands)
if(NOT commands STREQUAL readme_commands)
  message(FATAL_ERROR "docs/packaging.md and python/README.md show different install commands:\n"
                      "${commands}\n${readme_commands}")
endif()
if(NOT commands MATCHES "^    ${PYTHON} -m venv ")
  message(FATAL_ERROR "the documented commands make the environment with another Python than "
                      "${PYTHON}:\n${commands}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/home" "${WORK_DIR}/bin")
# A python3 first on PATH that lacks Debian's packages: it says so and fails, so that a command
# that runs it instead of the one it names fails here as it would for such a user.
file(WRITE "${WORK_DIR}/bin/python3" "#!/bin/sh\necho 'a python3 from elsewhere ran' >&2\nexit 1\n")
file(CHMOD "${WORK_DIR}/bin/python3" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# The commands as written, run from the checkout with the home directory and the copy's
# place in the work directory.
string(REPLACE "/tmp/kestrove-python" "${WORK_DIR}/source" script "${commands}")
file(WRITE "${WORK_DIR}/install.sh" "set -eu\ncd '${SOURCE_DIR}'\n${script}")
set(venv "${WORK_DIR}/home/venv")
# No cache, no version check, no user configuration: only what is on this machine is used.
run(COMMAND "${CMAKE_COMMAND}" -E env --unset=PIP_FIND_LINKS --unset=PIP_INDEX_URL
  --unset=VIRTUAL_ENV --unset=PYTHONPATH PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1
  PIP_CONFIG_FILE=/dev/null PYTHONNOUSERSITE=1 "HOME=${WORK_DIR}/home"
  "PATH=${WORK_DIR}/bin:$ENV{PATH}" "${BASH}" "${WORK_DIR}/install.sh"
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
