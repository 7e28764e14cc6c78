# SPDX-License-Identifier: Apache-2.0
# libkestrove.so.0, kestrove and kestrove-batch each carry their own copy of libcrypto: none
# needs a libcrypto (or libssl) from outside, none leaves an OpenSSL symbol for the loader to
# bind, none exports one. And the copy is current: kestrove-batch reports the version of the
# libssl-dev installed (whose archive it was linked from), and in CI that is the newest version
# apt offers. Run by CTest as
#   cmake -DBINARIES=<file;file;...> -DBATCH=<kestrove-batch> -DNM=<nm> -DREADELF=<readelf>
#         [-DREQUIRE_TOOLS=ON] -P libcrypto_copy_test.cmake

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

# What libcrypto's and libssl's own names start with.
set(openssl "^(OSSL_|OPENSSL_|EVP_|RAND_|RSA_|BN_|ERR_|ENGINE_|CRYPTO_|OBJ_|ASN1_|X509|PEM_|BIO_|SSL_|DH_|EC_|OCSP_|PKCS|SHA[0-9]|AES_|HMAC|CMAC_|DSA_|i2d_|d2i_)")

foreach(binary IN LISTS BINARIES)
  run(COMMAND "${READELF}" --dynamic "${binary}" OUTPUT dynamic)
  if(dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[(libcrypto|libssl)[^]]*\\]")
    message(FATAL_ERROR "${binary} needs ${CMAKE_MATCH_1} from outside:\n${dynamic}")
  endif()
  foreach(kind undefined defined)
    run(COMMAND "${NM}" -D --${kind}-only "${binary}" OUTPUT listing)
    string(REGEX MATCHALL "[^\n]+" lines "${listing}")
    set(found "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^.* " "" name "${line}")
      string(REGEX REPLACE "@.*$" "" name "${name}")
      if(name MATCHES "${openssl}")
        list(APPEND found "${name}")
      endif()
    endforeach()
    if(found)
      message(FATAL_ERROR "${binary} has ${kind} OpenSSL symbols in its dynamic table: ${found}")
    endif()
  endforeach()
  # The shared library stays mapped once loaded: its copy's per-thread state must not outlive
  # its code after a host's dlclose.
  if(binary MATCHES "\\.so" AND NOT dynamic MATCHES "NODELETE")
    message(FATAL_ERROR "${binary} is not marked NODELETE:\n${dynamic}")
  endif()
  message("${binary}: no libcrypto needed, no OpenSSL symbol imported or exported")
endforeach()

# The copy's version, as kestrove-batch reports it.
execute_process(COMMAND "${BATCH}" INPUT_FILE "${CMAKE_CURRENT_LIST_DIR}/fixtures/version_request.jsonl"
  OUTPUT_VARIABLE answer RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT answer MATCHES "\"libcrypto\":\"built into [^\"]*\"" OR
   NOT answer MATCHES "\"libcryptoVersion\":\"OpenSSL ([0-9]+\\.[0-9]+\\.[0-9]+)[ \"]")
  message(FATAL_ERROR "kestrove-batch's version answer names no built-in libcrypto: ${answer}")
endif()
set(copy "${CMAKE_MATCH_1}")
message("the copy: OpenSSL ${copy}")

find_program(DPKG_QUERY dpkg-query)
if(NOT DPKG_QUERY)
  skip_or_fail("no dpkg-query to read libssl-dev's version")
  return()
endif()
run(COMMAND "${DPKG_QUERY}" -W -f=\${Version} libssl-dev OUTPUT installed RESULT rc)
if(NOT rc EQUAL 0 OR installed STREQUAL "")
  skip_or_fail("libssl-dev is not installed as a Debian package")
  return()
endif()
# The upstream part of the Debian version: 3.0.22-1~deb12u2 is OpenSSL 3.0.22.
string(REGEX REPLACE "^([0-9]+:)?([0-9.]+).*$" "\\2" upstream "${installed}")
if(NOT upstream STREQUAL copy)
  message(FATAL_ERROR "the copy is OpenSSL ${copy}, but libssl-dev ${installed} is installed: "
                      "rebuild kestrove")
endif()
message("libssl-dev ${installed}")

# In CI, libssl-dev is the newest that apt offers: the build scripts bring it up to date.
if(REQUIRE_TOOLS)
  find_program(APT_CACHE apt-cache)
  if(NOT APT_CACHE)
    skip_or_fail("no apt-cache to read the version apt offers")
    return()
  endif()
  run(COMMAND "${APT_CACHE}" policy libssl-dev OUTPUT policy)
  if(NOT policy MATCHES "Candidate: ([^\n]+)")
    message(FATAL_ERROR "apt-cache names no candidate for libssl-dev:\n${policy}")
  endif()
  set(candidate "${CMAKE_MATCH_1}")
  if(NOT candidate STREQUAL installed)
    message(FATAL_ERROR "libssl-dev ${installed} is installed, but apt offers ${candidate}")
  endif()
endif()
