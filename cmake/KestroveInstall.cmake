# SPDX-License-Identifier: Apache-2.0
# Install rules, the CMake package for find_package(kestrove), and the Debian packages.
#
# Five components:
#   runtime      bin/kestrove and bin/kestrove-batch, their manual pages and README
#   library      libkestrove.so.<major>: the C interface
#   development  libkestrove.a, include/kestrove/*.hpp, lib/cmake/kestrove/, and for the C
#                interface libkestrove.so, include/kestrove.h, lib/pkgconfig/kestrove.pc and
#                its manual page, kestrove(3)
#   python       the Python package (python/kestrove), for the Debian package only: a plain
#                install leaves Python packages to pip (docs/packaging.md)
#   licence      LICENSE and CHANGELOG.md with the documentation, for `cmake --install` only: the
#                Debian packages carry them as their copyright and changelog.gz files instead
# `cmake --install` installs all but python; `cpack` makes one Debian package of each but licence
# (KestroveCPack.cmake).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTROVE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kestrove"
    CACHE STRING "Where kestroveConfig.cmake is installed, relative to the prefix")
mark_as_advanced(KESTROVE_INSTALL_CMAKEDIR)

# The library's public headers. They include one another by their own names, so they stay
# together in include/kestrove/.
set(KESTROVE_PUBLIC_HEADERS bytes.hpp ossl.hpp keys.hpp funcs.hpp bcrypt.hpp credentials.hpp
  mainfuncs.hpp unlock.hpp runtime.hpp shapes.hpp)
list(TRANSFORM KESTROVE_PUBLIC_HEADERS PREPEND "${PROJECT_SOURCE_DIR}/modules/kestrove/")
list(APPEND KESTROVE_PUBLIC_HEADERS "${PROJECT_BINARY_DIR}/modules/kestrove/version.hpp")

# The manual pages as installed: docs/<name>.<section> with the version from project(VERSION) in
# its title line, so that the pages in the source tree hold none of their own.
# kestrove_manual_page(<name> <variable> [<section>]): writes the page (section 1 unless given)
# and sets <variable> to its path.
function(kestrove_manual_page name variable)
  set(section 1)
  if(ARGC GREATER 2)
    set(section "${ARGV2}")
  endif()
  set(source "${PROJECT_SOURCE_DIR}/docs/${name}.${section}")
  set(page "${PROJECT_BINARY_DIR}/docs/${name}.${section}")
  string(TOUPPER "${name}" title)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(READ "${source}" text)
  string(REGEX REPLACE "\n\.TH ${title} ${section} ([^ \n]+) kestrove "
    "\n.TH ${title} ${section} \\1 \"kestrove ${PROJECT_VERSION}\" " versioned "${text}")
  if(versioned STREQUAL text)
    message(FATAL_ERROR
      "docs/${name}.${section}: no title line \".TH ${title} ${section} <date> kestrove ...\"")
  endif()
  file(WRITE "${page}.new" "${versioned}")
  # Rewritten only when it changes, so that an unchanged page is not installed again.
  configure_file("${page}.new" "${page}" COPYONLY)
  set(${variable} "${page}" PARENT_SCOPE)
endfunction()
kestrove_manual_page(kestrove KESTROVE_MANUAL_PAGE)
kestrove_manual_page(kestrove-batch KESTROVE_BATCH_MANUAL_PAGE)
# kestrove(3), the C interface's page, goes with kestrove.h in the development package.
kestrove_manual_page(kestrove KESTROVE_LIBRARY_MANUAL_PAGE 3)

# Exported as kestrove::kestrove, the alias the build tree uses.
set_target_properties(kestrove_core PROPERTIES EXPORT_NAME kestrove)
# The static archive calls Nettle, so whoever links the installed library links Nettle too.
# kestroveConfig.cmake finds it and defines kestrove::nettle before it loads the targets.
target_link_libraries(kestrove_core INTERFACE $<INSTALL_INTERFACE:$<LINK_ONLY:kestrove::nettle>>)
# The headers use std::expected: whoever includes them compiles as C++23.
target_compile_features(kestrove_core INTERFACE cxx_std_23)

install(TARGETS kestrove kestrove-batch
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
install(FILES "${KESTROVE_MANUAL_PAGE}" "${KESTROVE_BATCH_MANUAL_PAGE}"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT runtime)
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT runtime)
set(KESTROVE_LICENSE Apache-2.0)
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT licence)

install(TARGETS kestrove_core EXPORT kestroveTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT development
  # Consumers write #include <kestrove/mainfuncs.hpp>.
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES ${KESTROVE_PUBLIC_HEADERS}
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kestrove" COMPONENT development)
install(EXPORT kestroveTargets
  NAMESPACE kestrove::
  DESTINATION "${KESTROVE_INSTALL_CMAKEDIR}" COMPONENT development)

# The C interface: libkestrove.so.<major> and the file it names (the runtime library), then the
# libkestrove.so link, kestrove.h and kestrove.pc for building against it (development).
# On a multiarch system (Debian) they go in the architecture's own directory, where the loader,
# the linker and pkg-config (a cross-compiling one too) look first; the static library stays put.
set(clibdir "${CMAKE_INSTALL_LIBDIR}")
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT clibdir MATCHES "/${CMAKE_LIBRARY_ARCHITECTURE}$")
  string(APPEND clibdir "/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
set(KESTROVE_INSTALL_CLIBDIR "${clibdir}"
    CACHE STRING "Where libkestrove.so and kestrove.pc are installed, relative to the prefix")
mark_as_advanced(KESTROVE_INSTALL_CLIBDIR)
# Exported as kestrove::capi beside kestrove::kestrove, so that a C project finds the C interface
# through find_package(kestrove) as well as through pkg-config: the imported target names the
# shared library (the static one has no C interface) and the directory of kestrove.h.
set_target_properties(kestrove_shared PROPERTIES EXPORT_NAME capi)
install(TARGETS kestrove_shared EXPORT kestroveTargets
  LIBRARY DESTINATION "${KESTROVE_INSTALL_CLIBDIR}" COMPONENT library
    NAMELINK_COMPONENT development
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/modules/kestrove/capi/kestrove.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT development)
install(FILES "${KESTROVE_LIBRARY_MANUAL_PAGE}"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man3" COMPONENT development)
# kestrove.pc names the prefix it is installed in, which is only known when installing
# (`cmake --install --prefix`, or /usr for the Debian packages): the version and directories
# are filled in now, the prefix by the install step.
set(KESTROVE_PC_PREFIX "@KESTROVE_PC_PREFIX@")
set(KESTROVE_PC_VERSION "${PROJECT_VERSION}")
foreach(dir IN ITEMS "LIBDIR;${KESTROVE_INSTALL_CLIBDIR}" "INCLUDEDIR;${CMAKE_INSTALL_INCLUDEDIR}")
  list(GET dir 0 name)
  list(GET dir 1 path)
  if(IS_ABSOLUTE "${path}")
    set(KESTROVE_PC_${name} "${path}")
  else()
    set(KESTROVE_PC_${name} "\${prefix}/${path}")
  endif()
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/modules/kestrove/capi/kestrove.pc.in"
  "${PROJECT_BINARY_DIR}/pkgconfig/kestrove.pc.in" @ONLY)
install(CODE "
  set(KESTROVE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/kestrove.pc.in\"
    \"${PROJECT_BINARY_DIR}/pkgconfig/install/kestrove.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/pkgconfig/install/kestrove.pc\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KESTROVE_INSTALL_CLIBDIR}/pkgconfig\")
" COMPONENT development)

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/kestroveConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/kestroveConfig.cmake"
  INSTALL_DESTINATION "${KESTROVE_INSTALL_CMAKEDIR}")
# Before 1.0 a minor release may change the library's interface.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/kestroveConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/kestroveConfig.cmake"
  "${PROJECT_BINARY_DIR}/kestroveConfigVersion.cmake"
  DESTINATION "${KESTROVE_INSTALL_CMAKEDIR}" COMPONENT development)

# Where Debian's python3 finds the packages of the system's package manager. Installed only when
# the component is asked for by name, as CPack does for each package.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/kestrove"
  DESTINATION lib/python3/dist-packages COMPONENT python EXCLUDE_FROM_ALL
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

include("${CMAKE_CURRENT_LIST_DIR}/KestroveCPack.cmake")
