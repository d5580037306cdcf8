# Windows (mingw-w64, posix threads): Carvox.asi, the stand-in ViceHook.dll, kerosene-sim.exe
# and the tests that run under Wine.

# A fully static runtime, so that no libstdc++, libgcc or winpthread DLL has to sit beside
# the module in the game's folder.
add_link_options(-static -static-libgcc -static-libstdc++)

file(GLOB CARVOX_WINDOWS_PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/platform/windows/*.cpp)
add_library(carvox_platform STATIC ${CARVOX_WINDOWS_PLATFORM_SOURCES})
target_include_directories(carvox_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(carvox_platform PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
  _WIN32_WINNT=0x0A00)
target_link_libraries(carvox_platform PUBLIC runtimeobject ole32 uuid PRIVATE carvox_warnings)

# The hook is linked through an import library of exactly the names in ViceHook.def, so
# the module never depends on anything else a hook build might export.
find_program(CARVOX_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
set(CARVOX_HOOK_DEF ${PROJECT_SOURCE_DIR}/sim/hook/ViceHook.def)
set(CARVOX_HOOK_IMPLIB ${CMAKE_BINARY_DIR}/implib/libViceHook.a)
add_custom_command(OUTPUT ${CARVOX_HOOK_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/implib
  COMMAND ${CARVOX_DLLTOOL} -d ${CARVOX_HOOK_DEF} -D ViceHook.dll -l ${CARVOX_HOOK_IMPLIB}
  DEPENDS ${CARVOX_HOOK_DEF}
  COMMENT "Import library for ViceHook.dll")
add_custom_target(carvox_hook_implib DEPENDS ${CARVOX_HOOK_IMPLIB})
add_library(carvox_hook INTERFACE)
add_dependencies(carvox_hook carvox_hook_implib)
target_include_directories(carvox_hook INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(carvox_hook INTERFACE ${CARVOX_HOOK_IMPLIB})

include(${PROJECT_SOURCE_DIR}/cmake/core.cmake)

# The module. The .def names the three entry points, so nothing else is exported even if a
# static library brings dllexport symbols of its own.
set(CARVOX_MODULE_DEF ${CMAKE_BINARY_DIR}/Carvox.def)
file(WRITE ${CARVOX_MODULE_DEF} "LIBRARY Carvox.asi\nEXPORTS\n  kerosene_addon_info\n"
  "  kerosene_addon_init\n  kerosene_addon_shutdown\n")
add_library(Carvox MODULE ${PROJECT_SOURCE_DIR}/src/addon/exports.cpp ${CARVOX_MODULE_DEF})
target_link_libraries(Carvox PRIVATE carvox_core carvox_warnings)
set_target_properties(Carvox PROPERTIES PREFIX "" SUFFIX ".asi" OUTPUT_NAME Carvox)
target_link_options(Carvox PRIVATE -Wl,--no-undefined)

# The stand-in hook for Wine runs: the real names, getPadState included, plus its control API.
file(GLOB CARVOX_HOOK_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/hook/*.cpp)
add_library(vicehook SHARED ${CARVOX_HOOK_SOURCES})
target_include_directories(vicehook PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/sim)
target_compile_definitions(vicehook PRIVATE VICEHOOK_BUILDING=1)
target_link_libraries(vicehook PRIVATE carvox_warnings)
set_target_properties(vicehook PROPERTIES PREFIX "" OUTPUT_NAME ViceHook)

# kerosene-sim.exe, once its sources exist; it scripts no desktop here, the real services run.
file(GLOB CARVOX_KEROSENE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/kerosene/*.cpp)
if(CARVOX_KEROSENE_SOURCES)
  # Outside "all", so that a break in it never holds up the module; built here without its
  # FreeType text renderer. The check script builds it on its own and runs it when it builds.
  add_executable(kerosene-sim EXCLUDE_FROM_ALL ${CARVOX_KEROSENE_SOURCES})
  target_include_directories(kerosene-sim PRIVATE ${PROJECT_SOURCE_DIR}/sim ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(kerosene-sim PRIVATE UNICODE _UNICODE)
  target_link_libraries(kerosene-sim PRIVATE vicehook carvox_warnings)
  add_dependencies(kerosene-sim Carvox)
endif()

include(${PROJECT_SOURCE_DIR}/src/platform/sim/windows/simdesktop.cmake)

if(CARVOX_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
endif()
