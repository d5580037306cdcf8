# The benchmarks that also run on the Windows build (under Wine), against the real adapters:
# Google Benchmark built with mingw-w64 from the source that `scripts/setup --windows` puts in
# place (Debian's source package of the version the Linux build links).
set(CARVOX_BENCHMARK_SOURCE /usr/local/src/carvox/benchmark-1.7.1 CACHE PATH
  "Google Benchmark's source tree for the Windows benchmarks")
if(NOT EXISTS ${CARVOX_BENCHMARK_SOURCE}/CMakeLists.txt)
  message(WARNING "No Google Benchmark source at ${CARVOX_BENCHMARK_SOURCE}: the Windows "
    "benchmarks are left out (scripts/setup --windows fetches it)")
  return()
endif()
set(BENCHMARK_ENABLE_TESTING OFF CACHE BOOL "" FORCE)
set(BENCHMARK_ENABLE_GTEST_TESTS OFF CACHE BOOL "" FORCE)
set(BENCHMARK_ENABLE_INSTALL OFF CACHE BOOL "" FORCE)
set(BENCHMARK_ENABLE_WERROR OFF CACHE BOOL "" FORCE)
add_subdirectory(${CARVOX_BENCHMARK_SOURCE} ${CMAKE_BINARY_DIR}/google-benchmark EXCLUDE_FROM_ALL)

# bench/shared: the worker's wake-up, through the system seam's Win32 event.
file(GLOB CARVOX_WINDOWS_BENCH_SHARED CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/shared/*.cpp)
add_executable(bench_shared ${CARVOX_WINDOWS_BENCH_SHARED})
target_link_libraries(bench_shared PRIVATE carvox_core carvox_platform benchmark::benchmark
  benchmark::benchmark_main carvox_warnings)
