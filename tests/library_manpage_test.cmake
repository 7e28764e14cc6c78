# SPDX-License-Identifier: Apache-2.0
# Checks kestrove(3), as the build writes it from docs/kestrove.3, against kestrove.h and the
# built library: it formats without warnings and carries the project's version; its SYNOPSIS
# gives every function the header exports with the header's own prototype, and DESCRIPTION
# names each; RECORDS shows every structure with the header's fields, each beside the command
# line's name the header gives it; REASONS has an entry for every reason with its constant and
# value; and the program in EXAMPLES compiles against the header and the shared library and
# prints what the page says. Run by CTest as
#   cmake -DPAGE=... -DHEADER=... -DLIBRARY=... -DC_COMPILER=... -DLINK_FLAGS=... -DVERSION=...
#         -DWORK_DIR=... -P library_manpage_test.cmake
# Prints "SKIPPED:" (which CTest reports as a skip) when groff is missing, or fails with
# -DREQUIRE_TOOLS=ON.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/manpage_common.cmake")

file(READ "${PAGE}" source)
if(NOT source MATCHES "\n\\.TH KESTROVE 3 [0-9-]+ \"kestrove ${VERSION}\"")
  message(FATAL_ERROR "the .TH line of ${PAGE} does not name kestrove ${VERSION}")
endif()

find_program(GROFF groff)
if(NOT GROFF)
  skip_or_fail("groff is needed to format the manual page")
  return()
endif()
manpage_format("${GROFF}" "${PAGE}" text)

# section(<name> <out_var>): the formatted section's body, up to the next section heading.
function(section name out_var)
  string(FIND "${text}" "\n${name}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the manual page has no section ${name}")
  endif()
  string(LENGTH "\n${name}\n" skip)
  math(EXPR at "${at} + ${skip}")
  string(SUBSTRING "${text}" ${at} -1 body)
  string(REGEX REPLACE "\n[A-Z][^\n]*\n.*" "\n" body "${body}")
  set(${out_var} "${body}" PARENT_SCOPE)
endfunction()
# flat(<text> <out_var>): white space run together, none inside parentheses, so that a
# prototype compares the same however its lines are broken.
function(flat in out_var)
  string(REGEX REPLACE "[ \t\n]+" " " in "${in}")
  string(REPLACE "( " "(" in "${in}")
  string(REPLACE " )" ")" in "${in}")
  set(${out_var} "${in}" PARENT_SCOPE)
endfunction()
# regex_quote(<text> <out_var>): text to match literally in a regular expression.
function(regex_quote in out_var)
  string(REGEX REPLACE "([][.*+?()|^$\\])" "\\\\\\1" in "${in}")
  set(${out_var} "${in}" PARENT_SCOPE)
endfunction()

section(SYNOPSIS synopsis)
section(DESCRIPTION description)
section(RECORDS records)
section(REASONS reasons)
flat("${synopsis}" synopsis_flat)

file(READ "${HEADER}" header)
# The header without its comments, for the declarations (comments hold parentheses and
# semicolons of their own).
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" code "${header}")

# Every exported function: its prototype in SYNOPSIS, its name in DESCRIPTION. Two mentions of
# KESTROVE_EXPORT are its own definition.
string(REGEX MATCHALL "KESTROVE_EXPORT" exports "${code}")
string(REGEX MATCHALL "KESTROVE_EXPORT (const )?[a-z][a-z_]* [^;]*\\)" declarations "${code}")
list(LENGTH exports export_count)
list(LENGTH declarations declaration_count)
math(EXPR export_count "${export_count} - 2")
if(NOT declaration_count EQUAL export_count OR declaration_count LESS 30)
  message(FATAL_ERROR "read ${declaration_count} of the ${export_count} functions ${HEADER} "
                      "exports:\n${declarations}")
endif()
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE "^KESTROVE_EXPORT " "" prototype "${declaration}")
  flat("${prototype}" prototype)
  string(REGEX MATCH "(kestrove_[a-z0-9_]+)\\(" _ "${prototype}")
  set(name "${CMAKE_MATCH_1}")
  string(FIND "${synopsis_flat}" "${prototype};" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "SYNOPSIS does not declare ${name} as kestrove.h does:\n  ${prototype};")
  endif()
  if(NOT description MATCHES "(^|[^a-z_])${name}([^a-z0-9_]|$)")
    message(FATAL_ERROR "DESCRIPTION does not describe ${name}")
  endif()
endforeach()

# Every reason: an entry "name (KESTROVE_REASON_..., value)", as the header numbers and names it.
string(REGEX MATCHALL "KESTROVE_REASON_[A-Z_]+ = " constants "${code}")
string(REGEX MATCHALL "KESTROVE_REASON_[A-Z_]+ = [0-9]+[^\"]*\"[a-z_]+\"" entries "${header}")
list(LENGTH constants constant_count)
list(LENGTH entries entry_count)
if(NOT entry_count EQUAL constant_count OR entry_count LESS 10)
  message(FATAL_ERROR "read ${entry_count} of the ${constant_count} reasons in ${HEADER}")
endif()
foreach(entry IN LISTS entries)
  string(REGEX MATCH "(KESTROVE_REASON_[A-Z_]+) = ([0-9]+)[^\"]*\"([a-z_]+)\"" _ "${entry}")
  set(reason "${CMAKE_MATCH_3} (${CMAKE_MATCH_1}, ${CMAKE_MATCH_2})")
  regex_quote("${reason}" reason_re)
  if(NOT reasons MATCHES "\n       ${reason_re}\n")
    message(FATAL_ERROR "REASONS has no entry \"${reason}\"")
  endif()
endforeach()

# Every structure: the same fields in the page's copy, in order, each with the command line's
# name the header's comment starts with.
string(REGEX MATCHALL "typedef struct [a-z_]+ {" structs "${header}")
list(LENGTH structs struct_count)
if(struct_count LESS 7)
  message(FATAL_ERROR "read only ${struct_count} structures in ${HEADER}")
endif()
foreach(struct IN LISTS structs)
  string(REGEX REPLACE "typedef struct ([a-z_]+) {" "\\1" name "${struct}")
  string(REGEX MATCH "typedef struct ${name} {([^}]*)} ${name};" _ "${header}")
  # One line per field; the semicolons would split the list.
  string(REPLACE ";" "" fields "${CMAKE_MATCH_1}")
  string(REPLACE "\n" ";" fields "${fields}")
  if(NOT records MATCHES "typedef struct ${name} {([^}]*)} ${name};")
    message(FATAL_ERROR "RECORDS does not show struct ${name}")
  endif()
  set(shown "${CMAKE_MATCH_1}")
  set(pattern "")
  foreach(field IN LISTS fields)
    if(field MATCHES "^ *$")
      continue()
    elseif(NOT field MATCHES "^ *((const )?[a-z_0-9]+) (\\*?[a-z_]+(\\[[A-Z_]+\\])?)( *(/\\*.*))?$")
      message(FATAL_ERROR "cannot read a field of struct ${name} in ${HEADER}: ${field}")
    endif()
    regex_quote("${CMAKE_MATCH_1} ${CMAKE_MATCH_3};" line)
    set(comment "${CMAKE_MATCH_6}")
    if(comment MATCHES "^/\\* *(mPub|uPub|nPub|umPri|uSalt|uPri|pHash)[^A-Za-z]")
      string(APPEND line "[^\n]*[^A-Za-z]${CMAKE_MATCH_1}[^A-Za-z]")
    endif()
    string(APPEND pattern "\n +${line}[^\n]*")
  endforeach()
  if(pattern STREQUAL "" OR NOT shown MATCHES "^${pattern}\n *$")
    message(FATAL_ERROR "RECORDS does not show the fields of struct ${name} as kestrove.h "
                        "has them (pattern ${pattern}):\n${shown}")
  endif()
endforeach()

# The example, compiled as C99 with every warning an error against the header and the built
# library, then run: it prints the plaintext it decrypted.
manpage_example_code("${text}" "#include <kestrove.h>" program)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/example.c" "${program}\n")
get_filename_component(include_dir "${HEADER}" DIRECTORY)
get_filename_component(library_dir "${LIBRARY}" DIRECTORY)
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
run(COMMAND "${C_COMPILER}" -std=c99 -Wall -Wextra -Werror -I "${include_dir}"
            "${WORK_DIR}/example.c" "${LIBRARY}" ${link_flags} -o "${WORK_DIR}/example")
run(COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${library_dir}" "${WORK_DIR}/example"
    RESULT status OUTPUT out ERROR err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "quarterly figures\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "the example (${WORK_DIR}/example.c) exited ${status}\n"
                      "stdout: [${out}]\nstderr: [${err}]")
endif()
