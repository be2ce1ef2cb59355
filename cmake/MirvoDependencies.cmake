# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread filesystem)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(ERFA REQUIRED IMPORTED_TARGET erfa)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(mirvo_rapidjson INTERFACE)
target_include_directories(mirvo_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})

# llhttp ships as C sources (node-llhttp); build them into a static library.
set(LLHTTP_SRC_DIR /usr/share/llhttp CACHE PATH "llhttp C sources")
set(LLHTTP_INCLUDE_DIR /usr/share/include/llhttp CACHE PATH "llhttp header")
add_library(mirvo_llhttp STATIC
  ${LLHTTP_SRC_DIR}/api.c ${LLHTTP_SRC_DIR}/http.c ${LLHTTP_SRC_DIR}/llhttp.c)
target_include_directories(mirvo_llhttp SYSTEM PUBLIC ${LLHTTP_INCLUDE_DIR})
set_target_properties(mirvo_llhttp PROPERTIES C_STANDARD 99)
target_compile_options(mirvo_llhttp PRIVATE -w)

if(MIRVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
