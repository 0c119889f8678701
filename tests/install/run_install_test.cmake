# Installs the build tree into a temporary prefix and builds a small program against the
# installed package, with find_package and, when pkg-config is there, with its flags.
#
# Variables: QF_BUILD_DIR, QF_SOURCE_DIR, QF_WORK_DIR, QF_VERSION, QF_LIBDIR,
# QF_INCLUDEDIR, QF_BINDIR and QF_DOCDIR (relative install directories), QF_GENERATOR,
# QF_CXX_COMPILER, QF_BUILD_TYPE, QF_CXX_FLAGS and QF_LINK_FLAGS (the parent build's
# flags, sanitizers included, so that the program links against an instrumented library).
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 240)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

set(prefix "${QF_WORK_DIR}/prefix")
file(REMOVE_RECURSE "${QF_WORK_DIR}")
file(MAKE_DIRECTORY "${QF_WORK_DIR}")

# 1. Install, and check the layout.
run(${CMAKE_COMMAND} --install "${QF_BUILD_DIR}" --prefix "${prefix}")
set(libdir "${prefix}/${QF_LIBDIR}")
expect_file("${libdir}/libquillfeathers.a")
expect_file("${libdir}/cmake/quillfeathers/quillfeathersConfig.cmake")
expect_file("${libdir}/cmake/quillfeathers/quillfeathersConfigVersion.cmake")
expect_file("${libdir}/pkgconfig/quillfeathers.pc")
file(GLOB headers RELATIVE "${QF_SOURCE_DIR}/src" "${QF_SOURCE_DIR}/src/*.h")
list(REMOVE_ITEM headers test.h)
foreach(h IN LISTS headers)
  expect_file("${prefix}/${QF_INCLUDEDIR}/quillfeathers/${h}")
endforeach()
# The demonstration routines' header belongs to this tree's tests, not to the package.
if(EXISTS "${prefix}/${QF_INCLUDEDIR}/quillfeathers/test.h")
  message(FATAL_ERROR "installed, but must not be: include/quillfeathers/test.h")
endif()
file(STRINGS "${prefix}/${QF_DOCDIR}/LICENSE" license_text LIMIT_COUNT 1)
if(NOT license_text STREQUAL "MIT License")
  message(FATAL_ERROR "${QF_DOCDIR}/LICENSE begins '${license_text}', expected 'MIT License'")
endif()

# The tools a person runs: installed, and they start.
function(expect_help program expected_start)
  expect_file("${prefix}/${QF_BINDIR}/${program}")
  run("${prefix}/${QF_BINDIR}/${program}" --help)
  string(FIND "${run_output}" "${expected_start}" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${program} --help printed '${run_output}', expected '${expected_start}...'")
  endif()
endfunction()
expect_help(qf "Usage: qf COMMAND")
expect_help(qf-lobby "usage: lobby_server")
message(STATUS "installed qf and qf-lobby: ok")

# 2. A consumer project that finds the package, built with the parent's compiler and flags.
set(consumer_build "${QF_WORK_DIR}/consumer")
run(${CMAKE_COMMAND} -S "${QF_SOURCE_DIR}/tests/install/consumer" -B "${consumer_build}"
    -G "${QF_GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${QF_CXX_COMPILER}"
    "-DCMAKE_BUILD_TYPE=${QF_BUILD_TYPE}"
    "-DCMAKE_CXX_FLAGS=${QF_CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${QF_LINK_FLAGS}"
    "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    "-DQF_EXPECTED_VERSION=${QF_VERSION}")
run(${CMAKE_COMMAND} --build "${consumer_build}")
set(expected "{\"etat\": \"ok\", \"id\": 7, \"nb\": 0.50}\n")
run("${consumer_build}/consumer")
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "consumer printed '${run_output}', expected '${expected}'")
endif()
message(STATUS "find_package consumer: ok")

# 3. The same program built from the pkg-config flags alone.
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(STATUS "pkg-config not found: its check is skipped")
  return()
endif()
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
run(${PKG_CONFIG} --variable=license quillfeathers)
string(STRIP "${run_output}" pc_license)
if(NOT pc_license STREQUAL "MIT")
  message(FATAL_ERROR "pkg-config names the licence '${pc_license}', expected 'MIT'")
endif()
run(${PKG_CONFIG} --cflags --libs quillfeathers)
string(STRIP "${run_output}" pc_flags)
message(STATUS "pkg-config --cflags --libs quillfeathers: ${pc_flags}")
separate_arguments(pc_args UNIX_COMMAND "${pc_flags}")
separate_arguments(parent_cxx UNIX_COMMAND "${QF_CXX_FLAGS}")
separate_arguments(parent_link UNIX_COMMAND "${QF_LINK_FLAGS}")
run(${QF_CXX_COMPILER} -std=c++20 ${parent_cxx}
    "${QF_SOURCE_DIR}/tests/install/consumer/consumer.cpp" -o "${QF_WORK_DIR}/consumer_pc"
    ${parent_link} ${pc_args})
run("${QF_WORK_DIR}/consumer_pc")
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "pkg-config consumer printed '${run_output}', expected '${expected}'")
endif()
message(STATUS "pkg-config consumer: ok")
