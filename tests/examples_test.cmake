# SPDX-License-Identifier: Apache-2.0
# Builds and runs one program of examples/ the way its header comment tells a user to, so that
# none of them can fall behind the library. The C and C++ examples build against an install of
# this build tree in a scratch prefix (EXAMPLE=install makes it, once, for the others); the
# Python example runs over the built library, the shell example with the built command. Run by
# CTest as
#   cmake -DEXAMPLE=<install|c_pkgconfig|c_cmake|cpp|envelope|python|team_store|shell> -DSOURCE_DIR=...
#         -DBUILD_DIR=... -DWORK_DIR=... -DPREFIX=... -DCLIBDIR=... -DGENERATOR=...
#         -DMAKE_PROGRAM=... -DC_COMPILER=... -DCXX_COMPILER=... -DCXX_FLAGS=... -DLINK_FLAGS=...
#         -DPKG_CONFIG=... -DLIBRARY=... -DKESTROVE=... -DPYTHON=... -P examples_test.cmake

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

set(examples "${SOURCE_DIR}/examples")
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
set(warnings -Wall -Wextra -Werror)

if(EXAMPLE STREQUAL "install")
  file(REMOVE_RECURSE "${PREFIX}")
  run(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}")
  return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
# Only the scratch prefix may provide kestrove, not a copy installed on this machine.
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${CLIBDIR}/pkgconfig")
set(cmake_configure "${CMAKE_COMMAND}" -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
  "-DCMAKE_PREFIX_PATH=${PREFIX}" "-Dkestrove_ROOT=${PREFIX}"
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
  "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")

# pkg_config(<out> <module>...): the compiler and linker flags pkg-config gives for the modules.
function(pkg_config out)
  run(COMMAND "${PKG_CONFIG}" --cflags --libs ${ARGN} OUTPUT flags)
  string(STRIP "${flags}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# What each example must print (a regular expression), besides exiting with status 0.
if(EXAMPLE STREQUAL "c_pkgconfig")
  pkg_config(flags kestrove)
  run(COMMAND "${C_COMPILER}" -std=c99 ${warnings} "${examples}/c/cycle.c" ${flags} ${link_flags}
      -o "${WORK_DIR}/cycle")
  set(program "${WORK_DIR}/cycle")
  set(expect "\nthe old password: decryption error \\(wrong_password\\)\n")
elseif(EXAMPLE STREQUAL "c_cmake")
  run(COMMAND ${cmake_configure} -S "${examples}/c" -B "${WORK_DIR}"
      "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror")
  run(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}")
  set(program "${WORK_DIR}/cycle")
  set(expect "\nthe old password: decryption error \\(wrong_password\\)\n")
elseif(EXAMPLE STREQUAL "cpp")
  run(COMMAND ${cmake_configure} -S "${examples}/cpp" -B "${WORK_DIR}"
      "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} -Wall -Wextra -Werror")
  run(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}")
  set(program "${WORK_DIR}/cycle")
  set(expect "\nthe unlocked master key decrypted 3 times\nthe old password: decryption error \\(wrong_password\\)\n")
elseif(EXAMPLE STREQUAL "envelope")
  pkg_config(flags kestrove libcrypto)
  run(COMMAND "${C_COMPILER}" -std=c99 ${warnings} "${examples}/envelope/envelope.c" ${flags}
      ${link_flags} -o "${WORK_DIR}/envelope")
  set(program "${WORK_DIR}/envelope")
  set(expect "\nopened: the same record\n")
elseif(EXAMPLE STREQUAL "python")
  set(program "${CMAKE_COMMAND}" -E env "PYTHONPATH=${SOURCE_DIR}/python"
      "KESTROVE_LIBRARY=${LIBRARY}" PYTHONDONTWRITEBYTECODE=1
      "${PYTHON}" "${examples}/python/cycle.py" "${WORK_DIR}/users.json")
  set(expect "\nhash of cost 31 +503 [^\n]*\nbob read 5 records with one unlock\n")
elseif(EXAMPLE STREQUAL "team_store")
  # The team store's own exercise: a full cycle, and a rotation killed part way and resumed.
  set(program "${CMAKE_COMMAND}" -E env "PYTHONPATH=${SOURCE_DIR}/python"
      "KESTROVE_LIBRARY=${LIBRARY}" PYTHONDONTWRITEBYTECODE=1
      "${PYTHON}" "${examples}/team-store/exercise.py" "${WORK_DIR}")
  set(expect "\nteam store: a full cycle and an interrupted rotation, verified\n")
elseif(EXAMPLE STREQUAL "shell")
  set(program "${CMAKE_COMMAND}" -E env "KESTROVE=${KESTROVE}" bash "${examples}/shell/cycle.sh")
  set(expect "\ndecrypt with the old password: Error: decryption error\n")
else()
  message(FATAL_ERROR "no example ${EXAMPLE}")
endif()

# The built programs find the prefix's library by the loader's path (pkg-config) or their RPATH
# (CMake).
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${PREFIX}/${CLIBDIR}" ${program}
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the ${EXAMPLE} example failed (${rc})")
endif()
if(NOT "\n${out}" MATCHES "${expect}")
  message(FATAL_ERROR "the ${EXAMPLE} example did not print what it should (${expect})")
endif()
