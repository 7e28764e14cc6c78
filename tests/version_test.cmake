# SPDX-License-Identifier: Apache-2.0
# The version is set once, by project(VERSION) in the top CMakeLists.txt; this checks that every
# file stating a version states that one: CHANGELOG.md's newest release, the library's
# version.hpp, the manual pages' title lines, the CMake package's version file, the pkg-config
# file, the Python package and the Node.js package (package.json and its lock file) where they
# exist, every Debian package (its Version field and its changelog), the version README.md tells
# a CMake project to ask for, the one SECURITY.md says gets security fixes, and what
# kestrove-batch -version prints. Run by CTest as
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DVERSION=... -DDEB_DIR=... [-DREQUIRE_TOOLS=ON]
#         -P version_test.cmake
# The Debian packages are read when dpkg-deb is there (always with REQUIRE_TOOLS, as in CI).

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/KestroveChangelog.cmake")

if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "project(VERSION) is not <major>.<minor>.<patch>: ${VERSION}")
endif()
set(major "${CMAKE_MATCH_1}")
set(minor "${CMAKE_MATCH_2}")
set(patch "${CMAKE_MATCH_3}")
string(REPLACE "." "\\." version_re "${VERSION}")

set(problems "")
# expect(<file> <regex> <what>): <file> must exist and match <regex>.
function(expect file regex what)
  if(NOT EXISTS "${file}")
    set(problems "${problems}\n  ${file}: missing (${what})" PARENT_SCOPE)
    return()
  endif()
  file(READ "${file}" text)
  if(NOT text MATCHES "${regex}")
    set(problems "${problems}\n  ${file}: ${what} is not ${VERSION}" PARENT_SCOPE)
  endif()
endfunction()

kestrove_changelog_read("${SOURCE_DIR}/CHANGELOG.md" releases)
list(GET releases 0 newest)
if(NOT newest MATCHES "^${version_re}\\|")
  string(APPEND problems "\n  CHANGELOG.md: the newest release is ${newest}, not ${VERSION}")
endif()

expect("${BUILD_DIR}/modules/kestrove/version.hpp"
  "#define KESTROVE_VERSION_MAJOR ${major}\n#define KESTROVE_VERSION_MINOR ${minor}\n#define KESTROVE_VERSION_PATCH ${patch}\n.*kVersion = \"${version_re}\";"
  "the library's version")
expect("${BUILD_DIR}/docs/kestrove.1" "\n\\.TH KESTROVE 1 [^ ]+ \"kestrove ${version_re}\" "
  "the manual page's title line")
expect("${BUILD_DIR}/docs/kestrove-batch.1"
  "\n\\.TH KESTROVE-BATCH 1 [^ ]+ \"kestrove ${version_re}\" "
  "kestrove-batch's manual page's title line")
# kestrove-batch prints the same one (the build puts it in bin/).
run(COMMAND "${BUILD_DIR}/bin/kestrove-batch" -version RESULT status OUTPUT said)
if(NOT status EQUAL 0 OR NOT said STREQUAL "kestrove-batch ${VERSION}\n")
  string(STRIP "${said}" said)
  string(APPEND problems "\n  ${BUILD_DIR}/bin/kestrove-batch -version: exits ${status} and "
                         "prints \"${said}\"")
endif()
expect("${BUILD_DIR}/docs/kestrove.3" "\n\\.TH KESTROVE 3 [^ ]+ \"kestrove ${version_re}\" "
  "kestrove(3)'s title line")
expect("${BUILD_DIR}/kestroveConfigVersion.cmake" "\nset\\(PACKAGE_VERSION \"${version_re}\"\\)"
  "the CMake package's version")
expect("${SOURCE_DIR}/README.md" "\n +find_package\\(kestrove ${major}\\.${minor} REQUIRED\\)"
  "the version README's find_package asks for")
expect("${SOURCE_DIR}/SECURITY.md" "\n\\| ${major}\\.${minor}\\.x \\| yes \\|\n"
  "the version SECURITY.md says gets fixes")

# pkg-config and Python metadata, wherever the build or the tree has them.
file(GLOB_RECURSE pc_files "${BUILD_DIR}/*.pc" "${BUILD_DIR}/*.pc.in")
list(FILTER pc_files EXCLUDE REGEX "/(_CPack_Packages|tests)/")
foreach(pc IN LISTS pc_files)
  expect("${pc}" "(^|\n)Version: ${version_re}\n" "pkg-config's Version")
endforeach()
file(GLOB pyprojects "${SOURCE_DIR}/pyproject.toml" "${SOURCE_DIR}/python/pyproject.toml"
  "${SOURCE_DIR}/python/*/pyproject.toml")
foreach(pyproject IN LISTS pyprojects)
  file(READ "${pyproject}" text)
  # A version written out must be this one; a dynamic one is taken from the build.
  if(text MATCHES "\nversion *= *\"([^\"]*)\"" AND NOT CMAKE_MATCH_1 STREQUAL VERSION)
    string(APPEND problems "\n  ${pyproject}: version is ${CMAKE_MATCH_1}, not ${VERSION}")
  endif()
endforeach()

# The Node.js package: its version, and the lock file's two records of it (the lock's own and
# that of its root package, named "").
function(expect_json file what)
  set(path "${SOURCE_DIR}/node/${file}")
  if(NOT EXISTS "${path}")
    set(problems "${problems}\n  ${path}: missing" PARENT_SCOPE)
    return()
  endif()
  file(READ "${path}" text)
  # ARGN would drop the empty member name: the path's members are taken one by one.
  if(ARGC EQUAL 3)
    string(JSON found ERROR_VARIABLE error GET "${text}" "${ARGV2}")
  else()
    string(JSON found ERROR_VARIABLE error GET "${text}" "${ARGV2}" "${ARGV3}" "${ARGV4}")
  endif()
  if(error OR NOT found STREQUAL VERSION)
    set(problems "${problems}\n  ${path}: ${what} is ${found}, not ${VERSION}" PARENT_SCOPE)
  endif()
endfunction()
if(EXISTS "${SOURCE_DIR}/node/package.json")
  expect_json(package.json "version" version)
  expect_json(package-lock.json "version" version)
  expect_json(package-lock.json "the root package's version" packages "" version)
endif()

# Every Debian package: its Version field, and the newest entry of its changelog.
find_program(DPKG_DEB dpkg-deb)
file(GLOB debs "${DEB_DIR}/*.deb")
if(NOT DPKG_DEB OR debs STREQUAL "")
  if(REQUIRE_TOOLS)
    message(FATAL_ERROR "no Debian packages to read (dpkg-deb: ${DPKG_DEB}, in ${DEB_DIR})")
  endif()
  message("not checked: Debian packages (no dpkg-deb, or none made in ${DEB_DIR})")
else()
  find_program(GZIP gzip REQUIRED)
  set(unpacked "${DEB_DIR}/version_test")
  foreach(deb IN LISTS debs)
    run(COMMAND "${DPKG_DEB}" --field "${deb}" Package Version OUTPUT fields)
    if(NOT fields MATCHES "Package: ([^\n]+)\nVersion: ([^\n]+)\n")
      message(FATAL_ERROR "${deb}: cannot read its fields:\n${fields}")
    endif()
    set(package "${CMAKE_MATCH_1}")
    if(NOT CMAKE_MATCH_2 STREQUAL VERSION)
      string(APPEND problems "\n  ${deb}: Version is ${CMAKE_MATCH_2}")
    endif()
    file(REMOVE_RECURSE "${unpacked}")
    run(COMMAND "${DPKG_DEB}" --extract "${deb}" "${unpacked}")
    set(changelog "${unpacked}/usr/share/doc/${package}/changelog.gz")
    if(NOT EXISTS "${changelog}")
      string(APPEND problems "\n  ${deb}: no changelog.gz")
      continue()
    endif()
    run(COMMAND "${GZIP}" -dc "${changelog}" OUTPUT text)
    if(NOT text MATCHES "^[a-z0-9.+-]+ \\(${version_re}\\) ")
      string(APPEND problems "\n  ${deb}: the changelog's newest entry is not ${VERSION}")
    endif()
  endforeach()
  file(REMOVE_RECURSE "${unpacked}")
endif()

if(problems)
  message(FATAL_ERROR "not version ${VERSION} (project(VERSION) in CMakeLists.txt):${problems}")
endif()
