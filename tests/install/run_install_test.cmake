# Installs the build tree into a temporary prefix, checks that exactly the public headers
# went out and that each stands alone, and builds a small program against the installed
# package, with find_package and, when pkg-config is there, with its flags.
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
# The installed headers are exactly the public ones of include/quillfeathers/: no
# internal header of src/ goes out, and none is missing.
set(installed_dir "${prefix}/${QF_INCLUDEDIR}/quillfeathers")
file(GLOB public RELATIVE "${QF_SOURCE_DIR}/include/quillfeathers"
     "${QF_SOURCE_DIR}/include/quillfeathers/*.h")
file(GLOB_RECURSE installed RELATIVE "${installed_dir}" "${installed_dir}/*")
list(SORT public)
list(SORT installed)
if(NOT installed STREQUAL public)
  message(FATAL_ERROR "installed headers '${installed}', expected those of include/quillfeathers/: '${public}'")
endif()
file(GLOB_RECURSE internal RELATIVE "${QF_SOURCE_DIR}/src" "${QF_SOURCE_DIR}/src/*.h")
foreach(h IN LISTS internal)
  get_filename_component(name "${h}" NAME)
  if(EXISTS "${installed_dir}/${h}" OR EXISTS "${installed_dir}/${name}")
    message(FATAL_ERROR "installed, but internal: ${h}")
  endif()
endforeach()
# And by name, so that moving one of them into the public directory does not pass.
foreach(h diag.h test.h request_reader.h acceptor.h server_front.h registry.h heap_text.h
          internal/json_classify.h)
  if(EXISTS "${installed_dir}/${h}")
    message(FATAL_ERROR "installed, but internal: ${h}")
  endif()
endforeach()
message(STATUS "installed headers are include/quillfeathers/ exactly: ok")

# Each installed header stands on its own against the prefix alone (no source tree on
# the path), so none of them includes an internal one.
separate_arguments(parent_cxx UNIX_COMMAND "${QF_CXX_FLAGS}")
foreach(h IN LISTS installed)
  set(probe "${QF_WORK_DIR}/header_probe.cpp")
  file(WRITE "${probe}" "#include <quillfeathers/${h}>\n")
  run(${QF_CXX_COMPILER} -std=c++20 ${parent_cxx} -fsyntax-only
      "-I${prefix}/${QF_INCLUDEDIR}" "${probe}")
endforeach()
message(STATUS "every installed header compiles alone: ok")
# The lobby example is a server program of this tree: the installed headers are all it
# needs (it includes them by bare name, as in-tree code does).
if(EXISTS "${QF_SOURCE_DIR}/examples/lobby_server.cpp")
  run(${QF_CXX_COMPILER} -std=c++20 ${parent_cxx} -fsyntax-only
      "-iquote${prefix}/${QF_INCLUDEDIR}/quillfeathers" "${QF_SOURCE_DIR}/examples/lobby_server.cpp")
  message(STATUS "the lobby example compiles against the installed headers alone: ok")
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
separate_arguments(parent_link UNIX_COMMAND "${QF_LINK_FLAGS}")
run(${QF_CXX_COMPILER} -std=c++20 ${parent_cxx}
    "${QF_SOURCE_DIR}/tests/install/consumer/consumer.cpp" -o "${QF_WORK_DIR}/consumer_pc"
    ${parent_link} ${pc_args})
run("${QF_WORK_DIR}/consumer_pc")
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "pkg-config consumer printed '${run_output}', expected '${expected}'")
endif()
message(STATUS "pkg-config consumer: ok")
