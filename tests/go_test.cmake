# SPDX-License-Identifier: Apache-2.0
# The Go package (go/), over the C library installed from this build into a scratch prefix and
# found through pkg-config, as a Go user builds it: offline (GOPROXY=off; the module has no
# dependency), with gofmt and go vet clean, its tests and examples, the tests again under the
# race detector, and under the strictest cgo pointer checks (GODEBUG=cgocheck=2), which fail
# any Go pointer stored in memory handed to C. Run by CTest as
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -DCLIBDIR=<lib dir, from the prefix>
#         -DKESTROVE=<binary> [-DRACE=OFF] [-DREQUIRE_TOOLS=ON] -P go_test.cmake
# and by CI against the installed Debian packages (libkestrove0, kestrove-dev, kestrove):
#   cmake -DSYSTEM=ON -DSOURCE_DIR=... -DWORK_DIR=... -DKESTROVE=/usr/bin/kestrove
#         -DREQUIRE_TOOLS=ON -P go_test.cmake
# Nothing is written into the source tree: the build cache and GOPATH are under WORK_DIR.
# Prints "SKIPPED:" (which CTest reports as a skip) without go (Debian: golang-go), unless
# REQUIRE_TOOLS.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

find_program(GO go)
find_program(GOFMT gofmt PATHS /usr/lib/go/bin)
if(NOT GO OR NOT GOFMT)
  skip_or_fail("no go and gofmt (Debian: golang-go)")
  return()
endif()

# The C library as a system would have it (header, kestrove.pc, shared library), or, with
# SYSTEM, the one the system has (the Debian packages libkestrove0 and kestrove-dev).
set(env "")
if(NOT SYSTEM)
  set(prefix "${WORK_DIR}/prefix")
  file(REMOVE_RECURSE "${prefix}")
  foreach(component library development)
    run(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
        --component ${component})
  endforeach()
  set(libdir "${prefix}/${CLIBDIR}")
  set(env "PKG_CONFIG_PATH=${libdir}/pkgconfig" "LD_LIBRARY_PATH=${libdir}")
endif()

list(APPEND env "GOCACHE=${WORK_DIR}/cache" "GOPATH=${WORK_DIR}/gopath" GOPROXY=off GOFLAGS=-mod=mod
  GO111MODULE=on CGO_ENABLED=1 "KESTROVE_BINARY=${KESTROVE}"
  "KESTROVE_FIXTURES=${SOURCE_DIR}/tests/fixtures" "KESTROVE_REQUIRE_TEST_TOOLS=${REQUIRE_TOOLS}")
set(go_dir "${SOURCE_DIR}/go")

run(COMMAND "${GOFMT}" -l "${go_dir}" OUTPUT unformatted)
if(NOT unformatted STREQUAL "")
  message(FATAL_ERROR "gofmt would change:\n${unformatted}")
endif()

function(go_step what)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E chdir "${go_dir}"
    "${CMAKE_COMMAND}" -E env ${env} ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc})")
  endif()
  message("${what}: passed")
endfunction()

go_step("go vet" "${GO}" vet ./...)
go_step("go test" "${GO}" test -count=1 ./...)
# The calls that hand records and outputs to C, and the goroutines, under the strictest checks.
go_step("go test, cgocheck=2" GODEBUG=cgocheck=2 "${GO}" test -count=1
  "-run=KnownAnswers|BadInput|Limits|Goroutines|Envelope" ./...)
if(NOT RACE STREQUAL "OFF")
  go_step("go test -race" "${GO}" test -race -count=1 "-run=Goroutines|Limits|BadInput" ./...)
endif()

# An application as the README sets one up (its `go mod edit` line), offline, running the
# README's example with a stored row made here.
file(READ "${SOURCE_DIR}/README.md" readme)
string(REGEX MATCH "## From Go\n.*\n    (go mod edit [^\n]*)\n.*```go\n(.*)\n```\n.*## From PHP" _
  "${readme}")
set(edit "${CMAKE_MATCH_1}")
set(snippet "${CMAKE_MATCH_2}")
string(REGEX REPLACE "```.*" "" snippet "${snippet}")
if(NOT edit OR NOT snippet)
  message(FATAL_ERROR "README.md's Go section has no `go mod edit` line or no example")
endif()
string(REPLACE "/path/to/kestrove/go" "${go_dir}" edit "${edit}")
separate_arguments(edit UNIX_COMMAND "${edit}")
list(POP_FRONT edit)  # go
set(app "${WORK_DIR}/app")
file(REMOVE_RECURSE "${app}")
file(MAKE_DIRECTORY "${app}")
file(WRITE "${app}/main.go" "package main

import (
	\"fmt\"

	\"kestrove.dev/kestrove\"
)

func main() {
	alice, _ := kestrove.NewUser([]byte(\"alice secret\"))
	master, _ := kestrove.Setup(alice.Public)
	row := kestrove.CredentialsOf(alice, master).ToCLI()
${snippet}
	fmt.Printf(\"%s %v\\n\", plaintext, err)
}
")
function(app_step what)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E chdir "${app}"
    "${CMAKE_COMMAND}" -E env ${env} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()
app_step("go mod init" "${GO}" mod init example.com/app)
app_step("the README's go mod edit" "${GO}" ${edit})
app_step("the README's example" "${GO}" run .)
if(NOT out STREQUAL "the launch code is 0000 <nil>\n")
  message(FATAL_ERROR "the README's Go example printed:\n${out}")
endif()
message("README.md's Go example: as written")
