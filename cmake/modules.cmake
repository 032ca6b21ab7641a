# One static library per area of the core, each globbing its own folder, so
# that adding a source file never means editing a list, and a half-written
# file in one area never breaks another area's build. HEADERS names folders
# whose headers the module offers without code of its own (an interface
# library); tests/tools/layer_includes_test.sh reads DIRS, HEADERS and DEPS.
function(qarn_module name)
  cmake_parse_arguments(M "" "" "DIRS;FILES;DEPS;HEADERS" ${ARGN})
  set(srcs ${M_FILES})
  foreach(d ${M_DIRS})
    if(d STREQUAL ".")
      set(dir ${CMAKE_SOURCE_DIR}/src)
    else()
      set(dir ${CMAKE_SOURCE_DIR}/src/${d})
    endif()
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  qarn_link_check(${name})
endfunction()

# Every object of the library linked into an executable of its own with
# nothing but what it declares, so that a library that leaves out one it
# uses fails the build, whichever configuration. Executables alone do not
# show it: a library declared by some other part of the same link covers
# the gap, and outside the sanitizer build Debian's compiler links with
# --as-needed (a shared library met before its user is dropped) while the
# sanitizer build links without it.
function(qarn_link_check name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/link_check/main.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "int main() { return 0; }\n")
  endif()
  add_executable(${name}_link_check ${stub})
  target_link_libraries(${name}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
  target_link_options(${name}_link_check PRIVATE -Wl,--as-needed -Wl,--no-undefined)
  set_target_properties(${name}_link_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/link_check)
endfunction()

# One GoogleTest executable per folder of tests/.
# ONE_PROCESS_FILTER leaves tests out of the one-process run (a gtest
# filter: "-A.*:B.x"). ONE_PROCESS_PARTS splits that run into a few
# processes, each given as NAME=FILTER (positive patterns) and run as
# <exe>.in_one_process.NAME; what no part names runs in one more,
# <exe>.in_one_process.rest, so that a new test is never left out.
function(qarn_test_dir dir)
  cmake_parse_arguments(T "" "ONE_PROCESS_FILTER" "DEPS;PROPERTIES;ONE_PROCESS_PARTS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" tname "test_${dir}")
  add_executable(${tname} ${srcs})
  target_include_directories(${tname} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${tname} PRIVATE ${T_DEPS} qarn_fake GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${tname} PRIVATE
    QARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QARN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${tname} DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
  # And the whole executable once as one process, every test in one run, so
  # that a fault that depends on the order of the tests or on what an earlier
  # one left in the process shows too. Same properties (serial desktop
  # tests, fixtures) as the single tests.
  # The exclusions as patterns without their leading "-".
  set(excluded "")
  if(T_ONE_PROCESS_FILTER)
    string(REGEX REPLACE "^-" "" excluded "${T_ONE_PROCESS_FILTER}")
  endif()
  set(runs "")
  if(T_ONE_PROCESS_PARTS)
    set(named "")
    foreach(part ${T_ONE_PROCESS_PARTS})
      string(REGEX MATCH "^([A-Za-z0-9_]+)=(.+)$" ok "${part}")
      if(NOT ok)
        message(FATAL_ERROR "qarn_test_dir(${dir}): a part is NAME=FILTER, not '${part}'")
      endif()
      set(part_name "${CMAKE_MATCH_1}")
      set(pattern "${CMAKE_MATCH_2}")
      set(filter "${pattern}")
      if(excluded)
        string(APPEND filter "-${excluded}")
      endif()
      list(APPEND runs "${tname}.in_one_process.${part_name}" "${filter}")
      if(named)
        string(APPEND named ":")
      endif()
      string(APPEND named "${pattern}")
    endforeach()
    if(excluded)
      string(APPEND named ":${excluded}")
    endif()
    list(APPEND runs "${tname}.in_one_process.rest" "*-${named}")
  elseif(excluded)
    list(APPEND runs "${tname}.in_one_process" "-${excluded}")
  else()
    list(APPEND runs "${tname}.in_one_process" "")
  endif()
  while(runs)
    list(POP_FRONT runs name filter)
    if(filter)
      add_test(NAME ${name} COMMAND ${tname} --gtest_filter=${filter})
    else()
      add_test(NAME ${name} COMMAND ${tname})
    endif()
    if(T_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${T_PROPERTIES})
    endif()
  endwhile()
endfunction()

# A small program a test executable starts as a real process; the test finds
# it through a compile definition naming its file.
function(qarn_test_child name)
  cmake_parse_arguments(C "" "FOR;DEFINE" "SOURCES;DEPS;INCLUDES" ${ARGN})
  if(NOT TARGET ${C_FOR})
    return()
  endif()
  add_executable(${name} ${C_SOURCES})
  if(C_INCLUDES)
    target_include_directories(${name} PRIVATE ${C_INCLUDES})
  endif()
  target_link_libraries(${name} PRIVATE ${C_DEPS})
  add_dependencies(${C_FOR} ${name})
  target_compile_definitions(${C_FOR} PRIVATE ${C_DEFINE}="$<TARGET_FILE:${name}>")
endfunction()
