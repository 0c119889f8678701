# The README's sanitizer lines are the ones .ci/run runs, word for word, and each of them
# configures and builds the toolkit and its programs with every compiler given, at the
# default build type: what a user copies from the README works as it stands.
#
# Variables: QF_SOURCE_DIR, QF_WORK_DIR, QF_COMPILERS (C++ compilers, separated by "|"),
# QF_JOBS.
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${QF_SOURCE_DIR}/README.md" readme_lines REGEX "^cmake -S \\. -B build-(asan|tsan)")
file(STRINGS "${QF_SOURCE_DIR}/.ci/run" ci_lines)
list(LENGTH readme_lines found)
if(NOT found EQUAL 2)
  message(FATAL_ERROR "the README gives ${found} sanitizer configure lines, expected 2 (ASan, TSan): '${readme_lines}'")
endif()
foreach(line IN LISTS readme_lines)
  list(FIND ci_lines "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR ".ci/run does not run the README's line '${line}' as it stands")
  endif()
  if(line MATCHES "CMAKE_BUILD_TYPE")
    message(FATAL_ERROR "the README's line '${line}' sets a build type: it must build at the default one")
  endif()
endforeach()
message(STATUS ".ci/run runs the README's sanitizer lines as they stand: ok")

string(REPLACE "|" ";" compilers "${QF_COMPILERS}")
file(REMOVE_RECURSE "${QF_WORK_DIR}")
foreach(line IN LISTS readme_lines)
  separate_arguments(words UNIX_COMMAND "${line}")
  list(POP_FRONT words program)  # cmake: this run's own
  list(FIND words "-B" b)
  math(EXPR b_value "${b} + 1")
  list(GET words ${b_value} build_name)
  foreach(compiler IN LISTS compilers)
    get_filename_component(compiler_name "${compiler}" NAME)
    set(dir "${QF_WORK_DIR}/${build_name}-${compiler_name}")
    set(args ${words})
    list(REMOVE_AT args ${b_value})
    list(INSERT args ${b_value} "${dir}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env "CXX=${compiler}" ${CMAKE_COMMAND} ${args}
                    WORKING_DIRECTORY "${QF_SOURCE_DIR}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "CXX=${compiler} ${line}: configure failed (${rc})\n${out}\n${err}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${dir}" -j ${QF_JOBS}
                            --target quillfeathers quillfeathers_exe qf lobby_server
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 900)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "CXX=${compiler} ${line}: build failed (${rc})\n${out}\n${err}")
    endif()
    message(STATUS "CXX=${compiler_name} ${line}: configures and builds: ok")
  endforeach()
endforeach()
file(REMOVE_RECURSE "${QF_WORK_DIR}")
