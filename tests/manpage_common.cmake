# SPDX-License-Identifier: Apache-2.0
# What the manual page tests share: the option spelling check, formatting with groff, and
# running a page's EXAMPLES as written. Included by manpage_test.cmake,
# batch_manpage_test.cmake and library_manpage_test.cmake, after run_command.cmake.

# Options are written with \- so that they show as a plain hyphen-minus, which can be copied.
function(manpage_check_hyphens page source options)
  foreach(name IN LISTS options)
    if(source MATCHES "(^|[^\\])-+${name}[^A-Za-z]")
      message(FATAL_ERROR "${page}: -${name} written with a plain '-': use \\-")
    endif()
  endforeach()
endfunction()

# Fails on any groff warning, then sets out_var to the page as text: lines long enough that no
# paragraph is broken or hyphenated, no bold or underlining.
function(manpage_format groff page out_var)
  run(COMMAND "${groff}" -man -Tutf8 -ww -z "${page}" ERROR warnings)
  if(NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff warns about ${page}:\n${warnings}")
  endif()
  run(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C.UTF-8
              "${groff}" -man -Tutf8 -rLL=2000n -P-cbou "${page}" OUTPUT text)
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Sets out_var to every line of the formatted page's EXAMPLES set as code (prose is indented by 7
# columns, code by more), the code's own indentation kept. `marker` must occur in the code.
function(manpage_example_code text marker out_var)
  string(REGEX MATCH "\nEXAMPLES\n(.*)" _ "${text}")
  string(REGEX REPLACE "\n[A-Z][^\n]*\n.*" "" examples "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "(^|\n)       [^ ][^\n]*" "" code "${examples}")
  if(NOT code MATCHES "${marker}")
    message(FATAL_ERROR "no example found in EXAMPLES:\n${examples}")
  endif()
  set(${out_var} "${code}" PARENT_SCOPE)
endfunction()

# Runs every line of the formatted page's EXAMPLES set as code (prose is indented by 7
# columns, code by more) with bash, the program's folder first on PATH, and checks that it
# prints `expected` and nothing on standard error. `marker` must occur in the code.
function(manpage_run_example bash text marker program work_dir expected)
  manpage_example_code("${text}" "${marker}" code)
  file(REMOVE_RECURSE "${work_dir}")
  file(MAKE_DIRECTORY "${work_dir}")
  file(WRITE "${work_dir}/example.sh" "${code}\n")
  get_filename_component(bindir "${program}" DIRECTORY)
  run(COMMAND "${CMAKE_COMMAND}" -E env "PATH=${bindir}:$ENV{PATH}"
              "${bash}" -e -u "${work_dir}/example.sh"
      RESULT status OUTPUT out ERROR err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL expected OR NOT err STREQUAL "")
    message(FATAL_ERROR "the example (${work_dir}/example.sh) exited ${status}\n"
                        "stdout: [${out}]\nexpected: [${expected}]\nstderr: [${err}]")
  endif()
endfunction()
