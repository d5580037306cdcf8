# Linux: the module, the stand-ins, kerosene-sim, tests, benchmarks and fuzzers.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(Freetype REQUIRED)
find_package(Threads REQUIRED)

# The simulated desktop is a shared library of its own, as the OS is, so that the
# module and whoever drives it see one desktop.
file(GLOB CARVOX_SIM_PLATFORM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/sim/*.cpp)
add_library(simdesktop SHARED ${CARVOX_SIM_PLATFORM_SOURCES})
target_include_directories(simdesktop PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(simdesktop PUBLIC Threads::Threads PRIVATE PNG::PNG JPEG::JPEG ${CMAKE_DL_LIBS}
  carvox_warnings)
add_library(carvox_platform ALIAS simdesktop)

# The game hook stand-in, soname exactly libvicehook.so.
file(GLOB CARVOX_HOOK_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/hook/*.cpp)
add_library(vicehook SHARED ${CARVOX_HOOK_SOURCES})
target_include_directories(vicehook PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/sim)
target_compile_definitions(vicehook PRIVATE VICEHOOK_BUILDING=1)
target_link_libraries(vicehook PRIVATE carvox_warnings)
add_library(carvox_hook ALIAS vicehook)

# The same hook without getPadState, in a folder of its own, for LD_LIBRARY_PATH tests.
add_library(vicehook_nopad SHARED ${CARVOX_HOOK_SOURCES})
target_include_directories(vicehook_nopad PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/sim)
target_compile_definitions(vicehook_nopad PRIVATE VICEHOOK_WITHOUT_PAD=1 VICEHOOK_BUILDING=1)
target_link_libraries(vicehook_nopad PRIVATE carvox_warnings)
set_target_properties(vicehook_nopad PROPERTIES OUTPUT_NAME vicehook
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/nopad)

include(${PROJECT_SOURCE_DIR}/cmake/core.cmake)

# The module: Carvox.so, exporting the three entry points and nothing else.
add_library(Carvox MODULE ${PROJECT_SOURCE_DIR}/src/addon/exports.cpp)
target_link_libraries(Carvox PRIVATE carvox_core carvox_version carvox_warnings)
set_target_properties(Carvox PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME Carvox
  CXX_VISIBILITY_PRESET hidden BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN"
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/addon/exports.map)
target_link_options(Carvox PRIVATE -Wl,--enable-new-dtags
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/addon/exports.map -Wl,--no-undefined)

# kerosene-sim: host and game stand-in, scenario runner, frame renderer.
file(GLOB CARVOX_KEROSENE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/kerosene/*.cpp)
add_executable(kerosene-sim ${CARVOX_KEROSENE_SOURCES})
target_include_directories(kerosene-sim PRIVATE ${PROJECT_SOURCE_DIR}/sim)
target_link_libraries(kerosene-sim PRIVATE vicehook simdesktop Freetype::Freetype PNG::PNG
  ${CMAKE_DL_LIBS} carvox_warnings)
target_compile_definitions(kerosene-sim PRIVATE CARVOX_SIM_DESKTOP=1
  CARVOX_DEFAULT_FONT="/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
  CARVOX_DEFAULT_BOLD_FONT="/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf")
set_target_properties(kerosene-sim PROPERTIES BUILD_RPATH "$ORIGIN")
add_dependencies(kerosene-sim Carvox)
include(${PROJECT_SOURCE_DIR}/sim/kerosene/players/players.cmake)

if(CARVOX_TESTS)
  enable_testing()
  add_subdirectory(tests)
  add_subdirectory(bench)
endif()
if(CARVOX_FUZZ)
  add_subdirectory(fuzz)
endif()
