# Windows-only targets of tests/windows, run under Wine by scripts/windows-check.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# Built from source with the cross compiler: Debian's googletest package ships the sources.
set(CARVOX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "googletest's sources, built for the Windows tests")
if(NOT EXISTS ${CARVOX_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No googletest sources in ${CARVOX_GTEST_SOURCE_DIR}: run scripts/setup "
    "(its libgtest-dev brings them) or set CARVOX_GTEST_SOURCE_DIR")
endif()
add_subdirectory(${CARVOX_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The adapters against the real Wine services, and the media-session adapter against a fake
# Windows Runtime service of our own.
add_executable(windows_adapter_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/media_sessions_win_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/system_win_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/imaging_win_test.cpp
  # The bridge client's door and reader over Winsock, against the fake bridge.
  ${PROJECT_SOURCE_DIR}/tests/platform/bridge_admission_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/fake_bridge.cpp)
target_include_directories(windows_adapter_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(windows_adapter_tests PRIVATE carvox_core carvox_platform gtest gtest_main
  user32 carvox_warnings)

# A host stand-in that loads Carvox.asi through its three exports and runs frames.
add_executable(carvox_smoke ${CMAKE_CURRENT_SOURCE_DIR}/smoke_host.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/fake_host.cpp)
target_include_directories(carvox_smoke PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/sim
  ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(carvox_smoke PRIVATE vicehook user32 carvox_version carvox_warnings)
add_dependencies(carvox_smoke Carvox)

# Writes the icons and renders fixture images, for comparison with the Linux build's pixels.
add_executable(art_probe ${CMAKE_CURRENT_SOURCE_DIR}/art_probe.cpp)
target_link_libraries(art_probe PRIVATE carvox_core carvox_warnings)

# kerosene-sim's game window and idle processes, measured through the module's own calls.
add_executable(kerosene_sim_win_tests ${CMAKE_CURRENT_SOURCE_DIR}/kerosene_sim_win_test.cpp
  ${PROJECT_SOURCE_DIR}/sim/kerosene/game_window.cpp
  ${PROJECT_SOURCE_DIR}/sim/kerosene/processes_win.cpp)
target_include_directories(kerosene_sim_win_tests PRIVATE ${PROJECT_SOURCE_DIR}/sim)
target_link_libraries(kerosene_sim_win_tests PRIVATE carvox_platform gtest gtest_main user32
  carvox_warnings)
# The screenshot renderer's text through GDI, with the fonts Wine finds.
target_sources(kerosene_sim_win_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/sim/text_raster_test.cpp
  ${PROJECT_SOURCE_DIR}/sim/kerosene/text_raster.cpp
  ${PROJECT_SOURCE_DIR}/sim/kerosene/text_raster_win.cpp
  ${PROJECT_SOURCE_DIR}/sim/kerosene/png_files_win.cpp)
target_link_libraries(kerosene_sim_win_tests PRIVATE gdi32 windowscodecs ole32 uuid)
target_compile_options(kerosene_sim_win_tests PRIVATE -Wno-restrict)  # as for kerosene-sim
if(TARGET kerosene-idle)
  add_dependencies(kerosene_sim_win_tests kerosene-idle)
endif()

# The adapters through the real activation path, against simdesktop.dll as registered by
# scripts/wine-prefix; runs from the DLL's folder so that one copy of the desktop serves both.
add_executable(windows_service_tests ${CMAKE_CURRENT_SOURCE_DIR}/registered_services_test.cpp)
target_include_directories(windows_service_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(windows_service_tests PRIVATE carvox_core carvox_platform simdesktop gtest
  gtest_main carvox_warnings)

# Loads Carvox.asi, leaves its worker on a request that never completes, shuts it down and
# unloads it, and checks that the registered desktop never calls into the unloaded image.
add_executable(unload_probe ${CMAKE_CURRENT_SOURCE_DIR}/unload_probe.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/fake_host.cpp)
target_include_directories(unload_probe PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/sim
  ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(unload_probe PRIVATE simdesktop vicehook carvox_warnings)
add_dependencies(unload_probe Carvox)

# Decodes the PNG fixtures that the Linux build of the same probe wrote, through WIC.
add_executable(png_decode_probe ${CMAKE_CURRENT_SOURCE_DIR}/png_decode_probe.cpp)
target_link_libraries(png_decode_probe PRIVATE carvox_core carvox_warnings)

# What this Wine does where Carvox depends on it, for the check's comparison of two Wines.
add_executable(wine_facts_probe ${CMAKE_CURRENT_SOURCE_DIR}/wine_facts_probe.cpp)
target_link_libraries(wine_facts_probe PRIVATE runtimeobject windowscodecs ole32 uuid ws2_32
  carvox_warnings)
