# SPDX-License-Identifier: Apache-2.0
# The Node.js package (node/), as a user gets it: packed with `npm pack`, installed from the
# tarball alone into an empty project, offline (with an empty npm cache, so that anything it
# tried to download would fail), which builds the addon against the C library installed from
# this build into a scratch prefix; then its tests (`node --test`) run against that install and
# its declarations are checked with `tsc --noEmit --strict`. Run by CTest as
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -DCLIBDIR=<lib dir, from the prefix>
#         -DKESTROVE=<binary> -DPYTHON=<python3> -DCXX=... -DCXX_FLAGS=... -DWERROR=ON|OFF
#         [-DREQUIRE_TOOLS=ON] -P node_test.cmake
# and by CI against the installed Debian packages (libkestrove0, kestrove-dev, kestrove,
# python3-kestrove), with the system's compiler, library, command and Python package:
#   cmake -DSYSTEM=ON -DSOURCE_DIR=... -DWORK_DIR=... -DKESTROVE=/usr/bin/kestrove
#         -DPYTHON=/usr/bin/python3 -DREQUIRE_TOOLS=ON -P node_test.cmake
# Nothing is written into the source tree. The package's development dependencies (node-addon-api,
# TypeScript, Node's types) come from the npm registry with `npm ci`, once per lock file.
# Prints "SKIPPED:" (which CTest reports as a skip) without node and npm, unless REQUIRE_TOOLS.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

find_program(NODE node)
find_program(NPM npm)
if(NOT NODE OR NOT NPM)
  skip_or_fail("no node and npm (Node.js 20 or later, with npm)")
  return()
endif()
run(COMMAND "${NODE}" -p "process.versions.node" OUTPUT node_version)
string(STRIP "${node_version}" node_version)
if(node_version VERSION_LESS 20)
  skip_or_fail("node ${node_version} is older than 20")
  return()
endif()

# npm's own messages (update notices, funding) kept out of the log; no audit requests.
set(npm_env npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false)

# The C library, as a system would have it: shared library, header and kestrove.pc. Where to
# find it, and what builds the addon, go in the environment of the install and the tests.
set(build_env "")
set(test_env "")
if(NOT SYSTEM)
  set(prefix "${WORK_DIR}/prefix")
  file(REMOVE_RECURSE "${prefix}")
  foreach(component library development)
    run(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
        --component ${component})
  endforeach()
  set(libdir "${prefix}/${CLIBDIR}")
  # In a build with warnings as errors, the addon's are too. The C++ library the compiler's
  # flags name (libc++ with the clang toolchain) is linked too.
  set(cxxflags "${CXX_FLAGS}")
  if(WERROR)
    string(APPEND cxxflags " -Werror")
  endif()
  set(build_env "PKG_CONFIG_PATH=${libdir}/pkgconfig" "CXX=${CXX}" "CXXFLAGS=${cxxflags}"
    "LDFLAGS=${CXX_FLAGS}")
  # The Python package from this tree, over the same library. No LD_LIBRARY_PATH: the addon
  # finds the library in the scratch prefix by the path its install recorded, as it must for
  # a user whose library is not in a system directory.
  set(test_env "KESTROVE_PYTHONPATH=${SOURCE_DIR}/python"
    "KESTROVE_LIBRARY=${libdir}/libkestrove.so.0")
endif()

# The package's files, copied where npm may write; its development dependencies are installed
# again only when the lock file changes.
set(package "${WORK_DIR}/package")
file(GLOB old LIST_DIRECTORIES TRUE "${package}/*")
list(FILTER old EXCLUDE REGEX "/node_modules$")
if(old)
  file(REMOVE_RECURSE ${old})
endif()
file(COPY "${SOURCE_DIR}/node/" DESTINATION "${package}"
     PATTERN node_modules EXCLUDE PATTERN build EXCLUDE PATTERN "*.tgz" EXCLUDE)
file(COPY "${SOURCE_DIR}/LICENSE" DESTINATION "${package}")
file(SHA256 "${package}/package-lock.json" lock)
set(stamp "${package}/node_modules/.kestrove-lock")
set(installed "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
endif()
if(NOT installed STREQUAL lock)
  run(COMMAND "${CMAKE_COMMAND}" -E chdir "${package}"
      "${CMAKE_COMMAND}" -E env ${npm_env} "${NPM}" ci --ignore-scripts --no-progress)
  file(WRITE "${stamp}" "${lock}")
endif()

file(GLOB tarballs "${WORK_DIR}/*.tgz")
if(tarballs)
  file(REMOVE ${tarballs})
endif()
# (Its output holds the prepack script's lines too: the tarball is found by its name.)
run(COMMAND "${CMAKE_COMMAND}" -E chdir "${package}"
    "${CMAKE_COMMAND}" -E env ${npm_env} "${NPM}" pack --pack-destination "${WORK_DIR}"
    OUTPUT packed)
file(GLOB tarball "${WORK_DIR}/*.tgz")
list(LENGTH tarball count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "npm pack made ${count} tarballs in ${WORK_DIR}, not one:\n${packed}")
endif()

# An empty project installs the tarball offline, with an empty cache: the addon builds from the
# tarball's own files (node-addon-api is bundled), Node's installed headers and the library.
set(app "${WORK_DIR}/app")
set(cache "${WORK_DIR}/empty-npm-cache")
file(REMOVE_RECURSE "${app}" "${cache}")
file(WRITE "${app}/package.json" "{\"name\": \"app\", \"version\": \"1.0.0\", \"private\": true}\n")
run(COMMAND "${CMAKE_COMMAND}" -E chdir "${app}"
    "${CMAKE_COMMAND}" -E env ${npm_env} ${build_env}
      "${NPM}" install --offline "--cache=${cache}" --foreground-scripts --no-progress
      "${tarball}"
    OUTPUT install_log ERROR install_errors)
set(installed_package "${app}/node_modules/kestrove")
if(NOT EXISTS "${installed_package}/build/Release/kestrove.node")
  message(FATAL_ERROR "the offline install built no addon:\n${install_log}${install_errors}")
endif()

# The tests, against the installed package; the interoperation tests use the command line and
# the Python package over the same library.
file(GLOB tests "${package}/test/*.test.js")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH
    "KESTROVE_NODE_PACKAGE=${installed_package}" ${test_env}
    "KESTROVE_BINARY=${KESTROVE}" "KESTROVE_PYTHON=${PYTHON}" "KESTROVE_RECORDER=${RECORDER}"
    "KESTROVE_REQUIRE_TEST_TOOLS=${REQUIRE_TOOLS}" PYTHONDONTWRITEBYTECODE=1
    "${NODE}" --test ${tests}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "node --test failed (${rc})")
endif()

# The declarations the tarball shipped, against the sample that uses every export.
file(COPY_FILE "${installed_package}/index.d.ts" "${package}/index.d.ts")
run(COMMAND "${NODE}" "${package}/node_modules/typescript/bin/tsc" --noEmit --strict
    -p "${package}/test/types" OUTPUT tsc_log)
message("tsc --noEmit --strict: the sample type-checks")
