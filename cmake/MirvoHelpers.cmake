# Helpers that keep a library's CMakeLists.txt to a few lines.
#
# mirvo_add_library(<target> [SOURCES f...] [DEPS t...] [PRIVATE_DEPS t...])
#   A static library of the current gw/<dir>. Without SOURCES it takes every
#   .c/.cpp under src/ and src/linux/. The public include directory is include/.
#   A library without sources becomes an INTERFACE target, so a directory can
#   exist before its code does.
#
# mirvo_add_tests(<target> [SOURCES f...] [DEPS t...] [NAME exe] [RESOURCE_LOCK lock])
#   One GoogleTest executable <target>_tests (or NAME) from tests/*.cpp (or
#   SOURCES), discovered into CTest with the directory name as label; with
#   RESOURCE_LOCK its tests never run at the same time as others holding it.
#
# mirvo_add_benchmark(<name> SOURCES f... DEPS t...)   (bench/)
# mirvo_add_fuzzer(<name> SOURCES f... DEPS t...)      (fuzz/; libFuzzer or replay driver; the
#                                                       files in fuzz/regressions/<name>/ replayed as a test)
#
# Every target made here compiles with MIRVO_WARNINGS (-Werror added by MIRVO_WERROR).

set(MIRVO_WARNINGS -Wall -Wextra)
if(MIRVO_WERROR)
  list(APPEND MIRVO_WARNINGS -Werror)
endif()

function(mirvo_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c
      ${CMAKE_CURRENT_SOURCE_DIR}/src/linux/*.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/linux/*.c)
  endif()
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${MIRVO_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(mirvo_add_tests target)
  if(NOT MIRVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  get_filename_component(label ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(exe ${target}_tests)
  if(ARG_NAME)
    set(exe ${ARG_NAME})
  endif()
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  add_executable(${exe} ${ARG_SOURCES})
  target_compile_options(${exe} PRIVATE ${MIRVO_WARNINGS})
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${target} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    MIRVO_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
    MIRVO_SHARED_TESTDATA="${MIRVO_SHARED_DIR}/testdata"
    MIRVO_SHARED_DATA="${MIRVO_SHARED_DIR}/data")
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT 120 ${lock})
endfunction()

function(mirvo_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MIRVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

function(mirvo_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(MIRVO_BUILD_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/standalone_main.cpp)
    if(MIRVO_BUILD_TESTS)
      add_test(NAME ${name}.smoke COMMAND ${name})
      set_tests_properties(${name}.smoke PROPERTIES LABELS fuzz TIMEOUT 300)
      # Inputs that once crashed the target or ran past its time limit.
      file(GLOB regressions CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/regressions/${name}/*)
      if(regressions)
        add_test(NAME ${name}.regressions COMMAND ${name} ${regressions})
        set_tests_properties(${name}.regressions PROPERTIES LABELS fuzz TIMEOUT 60)
      endif()
    endif()
  endif()
  target_compile_options(${name} PRIVATE ${MIRVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
