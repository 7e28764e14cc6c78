# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into a scratch prefix, checks what landed where, then builds and runs
# tests/consumer (C++) and tests/consumer/c (C) against it through find_package(kestrove), and
# the C consumer with pkg-config's flags. Run by CTest as
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DVERSION=... -DGENERATOR=...
#         -DMAKE_PROGRAM=... -DCXX_COMPILER=... -DCXX_FLAGS=... -DLINK_FLAGS=... -DBINDIR=...
#         -DLIBDIR=... -DCLIBDIR=... -DINCLUDEDIR=... -DMANDIR=... -DDOCDIR=... -DCMAKEDIR=...
#         -DC_COMPILER=... -DPKG_CONFIG=... -DSONAME=... -P install_test.cmake

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
run(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
separate_arguments(LINK_FLAGS_LIST UNIX_COMMAND "${LINK_FLAGS}")

# Everything a user of the command or of the library looks for.
set(expected
  "${BINDIR}/kestrove"
  "${MANDIR}/man1/kestrove.1"
  "${BINDIR}/kestrove-batch"
  "${MANDIR}/man1/kestrove-batch.1"
  "${LIBDIR}/libkestrove.a"
  "${DOCDIR}/LICENSE"
  "${CMAKEDIR}/kestroveConfig.cmake"
  "${CMAKEDIR}/kestroveConfigVersion.cmake"
  "${CMAKEDIR}/kestroveTargets.cmake"
  "${CLIBDIR}/${SONAME}"
  "${CLIBDIR}/libkestrove.so"
  "${CLIBDIR}/pkgconfig/kestrove.pc"
  "${INCLUDEDIR}/kestrove.h"
  "${MANDIR}/man3/kestrove.3")
foreach(header bytes ossl keys funcs bcrypt credentials mainfuncs unlock runtime shapes version)
  list(APPEND expected "${INCLUDEDIR}/kestrove/${header}.hpp")
endforeach()
foreach(path IN LISTS expected)
  if(NOT EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

# The package must work wherever the prefix is copied: no path into this tree may be in it.
file(GLOB package_files "${prefix}/${CMAKEDIR}/*.cmake")
foreach(file IN LISTS package_files)
  file(READ "${file}" text)
  foreach(tree "${SOURCE_DIR}" "${BUILD_DIR}")
    string(FIND "${text}" "${tree}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} refers to ${tree}")
    endif()
  endforeach()
endforeach()

# The CMake package and the pkg-config file state the licence.
file(READ "${prefix}/${CMAKEDIR}/kestroveConfig.cmake" config)
if(NOT config MATCHES "\nset\\(kestrove_LICENSE \"Apache-2\\.0\"\\)\n")
  message(FATAL_ERROR "kestroveConfig.cmake does not set kestrove_LICENSE to Apache-2.0")
endif()
file(READ "${prefix}/${CLIBDIR}/pkgconfig/kestrove.pc" pc)
if(NOT pc MATCHES "\nLicense: Apache-2\\.0\n")
  message(FATAL_ERROR "kestrove.pc does not name its licence (License: Apache-2.0)")
endif()

# The installed command starts and knows its options.
run(COMMAND "${prefix}/${BINDIR}/kestrove" -h RESULT rc ERROR usage)
if(NOT rc EQUAL 2 OR NOT usage MATCHES "^Usage of [^\n]*kestrove:\n  -data string\n")
  message(FATAL_ERROR "installed kestrove -h gave status ${rc}:\n${usage}")
endif()

# The version file: before 1.0 only the same minor version is compatible, so a request for
# another minor or major version must not be met by this one.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VERSION}")
set(major "${CMAKE_MATCH_1}")
set(minor "${CMAKE_MATCH_2}")
math(EXPR next_major "${major} + 1")
math(EXPR next_minor "${minor} + 1")
set(consumer_build "${WORK_DIR}/consumer")
set(configure "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/consumer" -B "${consumer_build}"
    -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}" "-DCMAKE_PREFIX_PATH=${prefix}"
    # Only the scratch prefix may provide kestrove, not a copy installed on this machine.
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    "-Dkestrove_ROOT=${prefix}")
set(rejected "${major}.${next_minor}" "${next_major}.0")
if(minor GREATER 0)
  math(EXPR previous_minor "${minor} - 1")
  list(APPEND rejected "${major}.${previous_minor}")
endif()
foreach(wanted IN LISTS rejected)
  run(COMMAND ${configure} "-DKESTROVE_WANTED_VERSION=${wanted}" RESULT rc OUTPUT out ERROR err)
  string(APPEND out "${err}")
  if(rc EQUAL 0 OR NOT out MATCHES "considered but not accepted")
    message(FATAL_ERROR "find_package(kestrove ${wanted}) accepted ${VERSION} (${rc}):\n${out}")
  endif()
endforeach()
run(COMMAND ${configure} "-DKESTROVE_WANTED_VERSION=${VERSION}")
file(STRINGS "${consumer_build}/CMakeCache.txt" found REGEX "^kestrove_DIR:")
if(NOT found STREQUAL "kestrove_DIR:PATH=${prefix}/${CMAKEDIR}")
  message(FATAL_ERROR "the consumer found another kestrove: ${found}")
endif()
run(COMMAND "${CMAKE_COMMAND}" --build "${consumer_build}")
run(COMMAND "${consumer_build}/consumer" RESULT rc OUTPUT out ERROR err)
string(APPEND out "${err}")
message("${out}")
if(NOT rc EQUAL 0 OR out MATCHES "FAILED")
  message(FATAL_ERROR "the consumer failed (${rc})")
endif()

# The C interface, the way its users find it: pkg-config names the prefix's directories and the
# library, and a C program built with those flags alone runs against the installed library.
set(ENV{PKG_CONFIG_PATH} "${prefix}/${CLIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${CLIBDIR}/pkgconfig")
run(COMMAND "${PKG_CONFIG}" --modversion kestrove OUTPUT pc_version)
run(COMMAND "${PKG_CONFIG}" --cflags kestrove OUTPUT pc_cflags)
run(COMMAND "${PKG_CONFIG}" --libs kestrove OUTPUT pc_libs)
string(STRIP "${pc_version}" pc_version)
string(STRIP "${pc_cflags}" pc_cflags)
string(STRIP "${pc_libs}" pc_libs)
# pkg-config leaves out directories the compiler searches anyway, such as /usr/include.
foreach(check "${pc_version}|${VERSION}" "${pc_cflags}|-I${prefix}/${INCLUDEDIR}"
              "${pc_libs}|-L${prefix}/${CLIBDIR} -lkestrove")
  string(REPLACE "|" ";" check "${check}")
  list(GET check 0 got)
  list(GET check 1 wanted)
  if(NOT got STREQUAL wanted)
    message(FATAL_ERROR "pkg-config kestrove gave \"${got}\", expected \"${wanted}\"")
  endif()
endforeach()
separate_arguments(pc_flags UNIX_COMMAND "${pc_cflags} ${pc_libs}")
set(c_consumer "${WORK_DIR}/c_consumer")
run(COMMAND "${C_COMPILER}" -std=c99 -Wall -Werror "${SOURCE_DIR}/tests/consumer/consumer.c"
    ${pc_flags} ${LINK_FLAGS_LIST} -o "${c_consumer}")
run(COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${prefix}/${CLIBDIR}" "${c_consumer}"
    OUTPUT out)
if(NOT out STREQUAL "kestrove ${VERSION}: check_pass ok\n")
  message(FATAL_ERROR "the C consumer printed: ${out}")
endif()

# The C interface through the CMake package: a C-only project finds kestrove::capi, which is the
# shared library (the C++ archive has no C interface) with kestrove.h's directory, and its
# program runs against the prefix's library, found through the build's RPATH.
set(c_consumer_build "${WORK_DIR}/c_consumer_cmake")
run(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/consumer/c" -B "${c_consumer_build}"
    -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
    "-DCMAKE_C_FLAGS=-Wall -Werror" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
    "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF "-Dkestrove_ROOT=${prefix}")
file(STRINGS "${c_consumer_build}/CMakeCache.txt" found REGEX "^kestrove_DIR:")
if(NOT found STREQUAL "kestrove_DIR:PATH=${prefix}/${CMAKEDIR}")
  message(FATAL_ERROR "the C consumer found another kestrove: ${found}")
endif()
run(COMMAND "${CMAKE_COMMAND}" --build "${c_consumer_build}" --verbose OUTPUT build_log)
# Linked with the shared library of the prefix, never the archive.
if(NOT build_log MATCHES "${prefix}/${CLIBDIR}/${SONAME}" AND
   NOT build_log MATCHES "${prefix}/${CLIBDIR}/libkestrove\\.so[ \n]")
  message(FATAL_ERROR "the C consumer was not linked with ${prefix}/${CLIBDIR}/${SONAME}:\n"
                      "${build_log}")
endif()
if(build_log MATCHES "libkestrove\\.a")
  message(FATAL_ERROR "the C consumer was linked with the static library:\n${build_log}")
endif()
run(COMMAND "${c_consumer_build}/c_consumer" OUTPUT out)
if(NOT out STREQUAL "kestrove ${VERSION}: check_pass ok\n")
  message(FATAL_ERROR "the C consumer built with CMake printed: ${out}")
endif()
