# Tiny libraries laid out like the project's: gw/<dir>/include/<prefix>/, src/,
# tests/ (an executable gw_<dir>_tests when present); executables from fuzz/.

function(fixture_library dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  string(REPLACE "-" "_" target "gw_${dir}")
  file(GLOB sources gw/${dir}/src/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC gw/${dir}/include PRIVATE gw/${dir}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  file(GLOB tests gw/${dir}/tests/*.cpp)
  if(tests)
    add_executable(${target}_tests ${tests})
    target_include_directories(${target}_tests PRIVATE gw/${dir}/src gw/${dir}/tests)
    target_link_libraries(${target}_tests PRIVATE ${target})
  endif()
endfunction()

function(fixture_executable name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} fuzz/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# An external library known by its headers.
add_library(Boost::headers INTERFACE IMPORTED)
