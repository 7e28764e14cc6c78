# SPDX-License-Identifier: Apache-2.0
# Makes the Debian packages with CPack from the build tree, reads their control fields and
# contents, unpacks the command's package into a scratch root and runs the binary from there.
# Run by CTest as
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DVERSION=... -DCPACK=... -DLIBDIR=... -DCLIBDIR=...
#         -P deb_test.cmake
# Prints "SKIPPED:" (which CTest reports as a skip) where dpkg is missing, or fails with
# -DREQUIRE_TOOLS=ON.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

find_program(DPKG dpkg)
find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG OR NOT DPKG_DEB)
  skip_or_fail("dpkg and dpkg-deb are needed to make and read Debian packages")
  return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
run(COMMAND "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}")
run(COMMAND "${DPKG}" --print-architecture OUTPUT arch)
string(STRIP "${arch}" arch)

# Where Debian's python3 finds the system's Python packages.
set(python_dir "./usr/lib/python3/dist-packages")

# package | a Depends entry (by name) it must have | a path it must hold | a path it must not
set(cases
  "kestrove|libnettle8|./usr/${BINDIR}/kestrove|./usr/${INCLUDEDIR}/"
  "kestrove|libnettle8|./usr/${MANDIR}/man1/kestrove.1.gz|./usr/${LIBDIR}/libkestrove.a"
  "kestrove|libnettle8|./usr/${MANDIR}/man1/kestrove.1.gz|./usr/${MANDIR}/man3/"
  "kestrove|libnettle8|./usr/share/doc/kestrove/copyright|./usr/share/doc/kestrove-dev/"
  "kestrove|libnettle8|./usr/${BINDIR}/kestrove-batch|./usr/${INCLUDEDIR}/"
  "kestrove|libnettle8|./usr/${MANDIR}/man1/kestrove-batch.1.gz|./usr/${LIBDIR}/libkestrove.a"
  "kestrove-dev|libssl-dev|./usr/${INCLUDEDIR}/kestrove/mainfuncs.hpp|./usr/${BINDIR}/"
  "kestrove-dev|nettle-dev|./usr/${LIBDIR}/libkestrove.a|./usr/${MANDIR}/man1/"
  "kestrove-dev|libkestrove0|./usr/${MANDIR}/man3/kestrove.3.gz|./usr/${MANDIR}/man1/"
  "kestrove-dev|nettle-dev|./usr/${LIBDIR}/cmake/kestrove/kestroveConfig.cmake|./usr/${BINDIR}/"
  "kestrove-dev|nettle-dev|./usr/share/doc/kestrove-dev/copyright|./usr/share/doc/kestrove/"
  "kestrove-dev|libkestrove0|./usr/${INCLUDEDIR}/kestrove.h|./usr/${CLIBDIR}/libkestrove.so.0"
  "kestrove-dev|libkestrove0|./usr/${CLIBDIR}/pkgconfig/kestrove.pc|./usr/${BINDIR}/"
  "libkestrove0|libnettle8|./usr/${CLIBDIR}/libkestrove.so.${VERSION}|./usr/${INCLUDEDIR}/"
  "libkestrove0|libnettle8|./usr/share/doc/libkestrove0/copyright|./usr/${CLIBDIR}/pkgconfig/"
  "python3-kestrove|libkestrove0|${python_dir}/kestrove/__init__.py|./usr/${CLIBDIR}/"
  "python3-kestrove|libkestrove0|${python_dir}/kestrove/py.typed|./usr/${CLIBDIR}/"
  "python3-kestrove|python3|./usr/share/doc/python3-kestrove/copyright|${python_dir}/kestrove/__pycache__")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 package)
  list(GET case 1 dependency)
  list(GET case 2 present)
  list(GET case 3 absent)
  # The name Debian tools give it: <name>_<version>_<architecture>.deb; pure Python is "all".
  set(package_arch "${arch}")
  if(package MATCHES "^python3-")
    set(package_arch all)
  endif()
  set(deb "${WORK_DIR}/${package}_${VERSION}_${package_arch}.deb")
  if(NOT EXISTS "${deb}")
    file(GLOB made "${WORK_DIR}/*.deb")
    message(FATAL_ERROR "no ${deb}; made: ${made}")
  endif()

  run(COMMAND "${DPKG_DEB}" --field "${deb}" Package Version Architecture Depends OUTPUT fields)
  foreach(field "Package: ${package}" "Version: ${VERSION}" "Architecture: ${package_arch}")
    string(FIND "${fields}" "${field}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${deb}: no \"${field}\" in\n${fields}")
    endif()
  endforeach()
  if(NOT fields MATCHES "\nDepends: ([^\n]*, )?${dependency}( [^,\n]*)?(,|\n)")
    message(FATAL_ERROR "${deb} does not depend on ${dependency}:\n${fields}")
  endif()

  run(COMMAND "${DPKG_DEB}" --contents "${deb}" OUTPUT contents)
  string(REGEX REPLACE "[^\n]* (\\./[^\n]*)" "\\1" paths "${contents}")
  string(REPLACE "." "\\." present_re "${present}")
  string(REPLACE "." "\\." absent_re "${absent}")
  if(NOT paths MATCHES "(^|\n)${present_re}\n")
    message(FATAL_ERROR "${deb} has no ${present}:\n${contents}")
  endif()
  if(paths MATCHES "(^|\n)${absent_re}")
    message(FATAL_ERROR "${deb} should not have ${absent}:\n${contents}")
  endif()
endforeach()

# The programs and the shared library carry libcrypto, linked in: their packages need no libssl3
# and name the openssl source they embed, the version of the libssl-dev they were built from.
find_program(DPKG_QUERY dpkg-query)
set(openssl_source "")
if(DPKG_QUERY)
  run(COMMAND "${DPKG_QUERY}" -W "-f=\${source:Version}" libssl-dev OUTPUT openssl_source
      RESULT rc)
endif()
foreach(package kestrove libkestrove0)
  set(deb "${WORK_DIR}/${package}_${VERSION}_${arch}.deb")
  run(COMMAND "${DPKG_DEB}" --field "${deb}" Depends Built-Using OUTPUT fields)
  if(fields MATCHES "libssl")
    message(FATAL_ERROR "${deb} depends on libssl, though it carries libcrypto:\n${fields}")
  endif()
  if(NOT fields MATCHES "\nBuilt-Using: openssl \\(= ([^)]+)\\)\n")
    message(FATAL_ERROR "${deb} names no openssl in Built-Using:\n${fields}")
  endif()
  if(openssl_source AND NOT CMAKE_MATCH_1 STREQUAL openssl_source)
    message(FATAL_ERROR "${deb} was built using openssl ${CMAKE_MATCH_1}, but libssl-dev is "
                        "${openssl_source}: rebuild")
  endif()
endforeach()

# The shared library's package: the loader's cache is refreshed by dpkg's trigger, not by
# maintainer scripts, and packages built against it learn from shlibs and symbols what to
# depend on.
set(library_deb "${WORK_DIR}/libkestrove0_${VERSION}_${arch}.deb")
run(COMMAND "${DPKG_DEB}" --info "${library_deb}" OUTPUT info)
if(info MATCHES "postinst|postrm|preinst|prerm")
  message(FATAL_ERROR "${library_deb} has maintainer scripts:\n${info}")
endif()
# control member | a line it must have
foreach(check "triggers|activate-noawait ldconfig"
              "shlibs|libkestrove 0 libkestrove0 (>= ${VERSION})"
              "symbols|libkestrove.so.0 libkestrove0 #MINVER#"
              "symbols| kestrove_decrypt@kestrove_0 0.2.0"
              "symbols| kestrove_decrypt_with@kestrove_0 0.3.0")
  string(REPLACE "|" ";" check "${check}")
  list(GET check 0 member)
  list(GET check 1 line)
  run(COMMAND "${DPKG_DEB}" --info "${library_deb}" "${member}" OUTPUT text)
  string(FIND "\n${text}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${library_deb}: no \"${line}\" in ${member}:\n${text}")
  endif()
endforeach()

# The command, unpacked as dpkg would install it, runs against this machine's libraries.
set(root "${WORK_DIR}/root")
run(COMMAND "${DPKG_DEB}" --extract "${WORK_DIR}/kestrove_${VERSION}_${arch}.deb" "${root}")
set(kestrove "${root}/usr/${BINDIR}/kestrove")
# The "ascii" record of tests/fixtures/bcrypt_kat.txt.
set(hash "$2a$04$MSu1jZIakJaUW8LHT0BSAO9sKdR0MVUrbB13oATlQGBTKeaxBkS5i")
# arguments (joined with |) | status | standard output | start of standard error
set(runs
  "-h|2||Usage of ${kestrove}:\n  -data string\n"
  "-mode|checkPass|-uPass|correct horse battery staple|-pHash|${hash}|0|true\n|"
  "-mode|checkPass|-uPass|correct horse battery stapler|-pHash|${hash}|0|false\n|"
  "-mode|encrypt|-mPub|AB=|-data|x|0|Error: illegal base64 data at input byte 2\n|"
  "-mode=none|0|\n|")
foreach(case IN LISTS runs)
  string(REPLACE "|" ";" case "${case}")
  list(POP_BACK case want_err want_out want_status)
  run(COMMAND "${kestrove}" ${case} RESULT status OUTPUT out ERROR err)
  string(LENGTH "${want_err}" length)
  string(SUBSTRING "${err}" 0 ${length} err_start)
  if(NOT status EQUAL want_status OR NOT out STREQUAL want_out OR
     NOT err_start STREQUAL want_err)
    string(JOIN " " shown ${case})
    message(FATAL_ERROR "kestrove ${shown}: status ${status}\n"
                        "stdout: [${out}]\nstderr: [${err}]")
  endif()
endforeach()

# kestrove-batch from the package answers a request given on its standard input.
file(WRITE "${WORK_DIR}/request.json"
  "{\"id\":1,\"mode\":\"checkPass\",\"uPass\":\"correct horse battery staple\",\"pHash\":\"${hash}\"}\n")
execute_process(COMMAND "${root}/usr/${BINDIR}/kestrove-batch" -j 1
  INPUT_FILE "${WORK_DIR}/request.json" RESULT_VARIABLE status OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "{\"id\":1,\"match\":true}\n")
  message(FATAL_ERROR "the packaged kestrove-batch: status ${status}\n"
                      "stdout: [${out}]\nstderr: [${err}]")
endif()

# The Python package, unpacked with the library, imports and finds the library by its SONAME
# through the loader. Not from a sanitized build, whose library only loads into a program
# linked with the sanitizer's runtime.
find_program(PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(PYTHON3 AND NOT INSTRUMENTED)
  set(pyroot "${WORK_DIR}/pyroot")
  foreach(package "libkestrove0_${VERSION}_${arch}" "python3-kestrove_${VERSION}_all")
    run(COMMAND "${DPKG_DEB}" --extract "${WORK_DIR}/${package}.deb" "${pyroot}")
  endforeach()
  run(COMMAND "${CMAKE_COMMAND}" -E env --unset=KESTROVE_LIBRARY
        "PYTHONPATH=${pyroot}/${python_dir}" "LD_LIBRARY_PATH=${pyroot}/usr/${CLIBDIR}"
        PYTHONDONTWRITEBYTECODE=1 "${PYTHON3}" -c
        "import kestrove; print(kestrove.__file__, kestrove.library_version(), kestrove.check_pass('correct horse battery staple', '${hash}'))"
      OUTPUT out)
  set(want "${pyroot}/${python_dir}/kestrove/__init__.py ${VERSION} True\n")
  string(REPLACE "/./" "/" want "${want}")
  if(NOT out STREQUAL want)
    message(FATAL_ERROR "the packaged Python package printed\n${out}instead of\n${want}")
  endif()
endif()
