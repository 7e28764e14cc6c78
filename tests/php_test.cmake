# SPDX-License-Identifier: Apache-2.0
# The PHP package (php/), as a PHP application gets it: installed by Composer from a path
# repository into an empty project with the README's commands, offline (COMPOSER_DISABLE_NETWORK),
# over the C
# library installed from this build into a scratch prefix; then its phpunit tests against that
# install, its example, and the preloading path a web server needs (ffi.enable=preload, where
# only preloaded code may call FFI) under php-cgi and the command line with the same settings.
# Run by CTest as
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -DCLIBDIR=<lib dir, from the prefix>
#         -DKESTROVE=<binary> [-DREQUIRE_TOOLS=ON] -P php_test.cmake
# and by CI against the installed Debian packages (libkestrove0, kestrove):
#   cmake -DSYSTEM=ON -DSOURCE_DIR=... -DWORK_DIR=... -DKESTROVE=/usr/bin/kestrove
#         -DREQUIRE_TOOLS=ON -P php_test.cmake
# Nothing is written into the source tree. Prints "SKIPPED:" (which CTest reports as a skip)
# without php with FFI, phpunit, composer and php-cgi (Debian: php8.2-cli, phpunit, composer,
# php8.2-cgi), unless REQUIRE_TOOLS.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

find_program(PHP php)
find_program(PHP_CGI php-cgi)
find_program(PHPUNIT phpunit)
find_program(COMPOSER composer)
if(NOT PHP OR NOT PHP_CGI OR NOT PHPUNIT OR NOT COMPOSER)
  skip_or_fail("no php, php-cgi, phpunit and composer (Debian: php8.2-cli php8.2-cgi phpunit composer)")
  return()
endif()
run(COMMAND "${PHP}" -r "exit(PHP_VERSION_ID >= 80200 && class_exists('FFI') ? 0 : 1);"
    RESULT rc)
if(NOT rc EQUAL 0)
  skip_or_fail("${PHP} is older than 8.2 or has no FFI")
  return()
endif()

# The C library installed from this build, or, with SYSTEM, the system's (libkestrove0).
set(library_env "")
if(NOT SYSTEM)
  set(prefix "${WORK_DIR}/prefix")
  file(REMOVE_RECURSE "${prefix}")
  foreach(component library development)
    run(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
        --component ${component})
  endforeach()
  set(library_env "LD_LIBRARY_PATH=${prefix}/${CLIBDIR}")
endif()

# An empty project installs the package with the README's two commands, from a path
# repository, with Composer's network refused (so that nothing can come from Packagist).
file(READ "${SOURCE_DIR}/README.md" readme)
string(REGEX MATCH "## From PHP\n.*\n    (composer config [^\n]*)\n    (composer require [^\n]*)\n"
  _ "${readme}")
set(configure "${CMAKE_MATCH_1}")
set(require "${CMAKE_MATCH_2}")
if(NOT configure OR NOT require)
  message(FATAL_ERROR "README.md's PHP section has no `composer config` and `composer require`")
endif()
set(app "${WORK_DIR}/app")
file(REMOVE_RECURSE "${app}")
file(WRITE "${app}/composer.json" "{}\n")
set(composer_env "COMPOSER_HOME=${WORK_DIR}/composer-home"
  "COMPOSER_CACHE_DIR=${WORK_DIR}/composer-cache" COMPOSER_DISABLE_NETWORK=1
  COMPOSER_ALLOW_SUPERUSER=1 COMPOSER_NO_INTERACTION=1 COMPOSER_NO_AUDIT=1)
set(install_log "")
foreach(command configure require)
  string(REPLACE "/path/to/kestrove/php" "${SOURCE_DIR}/php" line "${${command}}")
  separate_arguments(line UNIX_COMMAND "${line}")
  list(POP_FRONT line)  # composer
  run(COMMAND "${CMAKE_COMMAND}" -E chdir "${app}" "${CMAKE_COMMAND}" -E env ${composer_env}
      "${COMPOSER}" ${line} OUTPUT out ERROR err)
  string(APPEND install_log "${out}${err}")
endforeach()
set(installed "${app}/vendor/kestrove/kestrove")
if(NOT EXISTS "${installed}/src/Kestrove.php" OR NOT EXISTS "${app}/vendor/autoload.php")
  message(FATAL_ERROR "composer installed no package:\n${install_log}")
endif()

set(env "KESTROVE_AUTOLOAD=${app}/vendor/autoload.php" ${library_env}
  "KESTROVE_BINARY=${KESTROVE}" "KESTROVE_FIXTURES=${SOURCE_DIR}/tests/fixtures"
  "KESTROVE_HEADER=${SOURCE_DIR}/modules/kestrove/capi/kestrove.h"
  "KESTROVE_REQUIRE_TEST_TOOLS=${REQUIRE_TOOLS}")

# The tests of the source tree, against the installed package.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${env}
    "${PHP}" -d zend.assertions=1 "${PHPUNIT}" -c "${SOURCE_DIR}/php/phpunit.xml.dist"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "phpunit failed (${rc})")
endif()

# The example, from the project's directory: the fixtures' user, a good line and a bad one.
file(STRINGS "${SOURCE_DIR}/tests/fixtures/decrypt_kat.txt" kat REGEX "^[a-zA-Z]+=")
set(row "")
set(ciphertext "")
foreach(line IN LISTS kat)
  string(REGEX MATCH "^([a-zA-Z]+)=(.*)$" _ "${line}")
  set(name "${CMAKE_MATCH_1}")
  set(value "${CMAKE_MATCH_2}")
  if(name STREQUAL "password" AND NOT password)
    string(REGEX REPLACE "(..)" "\\\\x\\1" password "${value}")
  elseif(name MATCHES "^(uSalt|uPri|uPub|umPri|mPub)$")
    string(APPEND row "\"${name}\": \"${value}\", ")
  elseif(name STREQUAL "ciphertext" AND NOT ciphertext)
    set(ciphertext "${value}")
  endif()
endforeach()
string(REGEX REPLACE ", $" "" row "${row}")
file(WRITE "${WORK_DIR}/row.json" "{${row}}\n")
file(WRITE "${WORK_DIR}/lines.txt" "${ciphertext}\nAB=\n")
# The password holds bytes beyond ASCII: printf writes it for the environment.
execute_process(COMMAND printf "${password}" OUTPUT_VARIABLE password_bytes)
execute_process(COMMAND "${CMAKE_COMMAND}" -E chdir "${app}"
    "${CMAKE_COMMAND}" -E env "KESTROVE_PASSWORD=${password_bytes}" ${library_env}
    "${PHP}" "${installed}/examples/decrypt.php" "${WORK_DIR}/row.json"
  INPUT_FILE "${WORK_DIR}/lines.txt" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "The quick brown fox jumps over the lazy dog.\nError: illegal base64 data at input byte 2 (values are base64url without padding: '-' and '_' for '+' and '/', no '='; first '=' at byte 2)\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "examples/decrypt.php (${rc}) printed:\n${out}${err}\nnot:\n${expected}")
endif()
message("examples/decrypt.php: as expected")

# A web server's settings: FFI for preloaded code only. php-cgi enforces it as PHP-FPM does
# (the command line lets any code call FFI); both run the same check with the same settings.
set(preload -d ffi.enable=preload -d "ffi.preload=${installed}/kestrove_ffi.h"
  -d opcache.enable=1 -d opcache.enable_cli=1 -d "opcache.preload=${installed}/preload.php")
# Preloading as root needs a user to preload as; anyone else preloads as themselves.
execute_process(COMMAND id -un OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE)
list(APPEND preload -d "opcache.preload_user=${user}")
set(check "${SOURCE_DIR}/php/tests/preload_check.php")
set(want "preloaded: The quick brown fox jumps over the lazy dog.\n")
foreach(runner "${PHP_CGI};-q" "${PHP}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${env} ${runner} ${preload} "${check}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL want)
    message(FATAL_ERROR "${runner} with the preloading settings (${rc}) printed:\n${out}${err}")
  endif()
endforeach()
# Without preloading, php-cgi refuses FFI, and the package says what to set.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${env} "${PHP_CGI}" -q -d ffi.enable=preload
    "${check}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT out MATCHES "^Kestrove\\\\InternalErrorException: cannot load libkestrove.so.0 through FFI .*ffi.preload=.*kestrove_ffi.h and opcache.preload=.*preload.php\n$")
  message(FATAL_ERROR "php-cgi without preloading (${rc}) printed:\n${out}${err}")
endif()
message("preloading under php-cgi and the command line: as expected")

# The README's example, with a stored row made here.
string(REGEX MATCH "## From PHP\n.*```php\n([^`]*)```" _ "${readme}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "README.md's PHP section has no example")
endif()
file(WRITE "${WORK_DIR}/readme_example.php" "<?php
declare(strict_types=1);
require getenv('KESTROVE_AUTOLOAD');
$alice = Kestrove\\Kestrove::newUser('alice secret');
$master = Kestrove\\Kestrove::setup($alice->public);
$storedRow = json_encode(Kestrove\\Credentials::of($alice, $master)->toCli());
${CMAKE_MATCH_1}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${env} "${PHP}" "${WORK_DIR}/readme_example.php"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "the launch code is 0000\n")
  message(FATAL_ERROR "README.md's PHP example (${rc}) printed:\n${out}${err}")
endif()
message("README.md's PHP example: as written")
