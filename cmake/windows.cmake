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
target_link_libraries(carvox_platform PUBLIC runtimeobject ole32 uuid ws2_32 bcrypt synchronization PRIVATE carvox_warnings)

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
# The version resource reads carvox_version.h, as the exports do, so the file and the addon agree.
enable_language(RC)
add_library(Carvox MODULE ${PROJECT_SOURCE_DIR}/src/addon/exports.cpp ${CARVOX_MODULE_DEF}
  ${PROJECT_SOURCE_DIR}/cmake/Carvox.rc)
target_link_libraries(Carvox PRIVATE carvox_core carvox_version carvox_warnings)
set_target_properties(Carvox PROPERTIES PREFIX "" SUFFIX ".asi" OUTPUT_NAME Carvox)
target_link_options(Carvox PRIVATE -Wl,--no-undefined)
# Stripped in place, so that what the tests load is what ships; the debug data (mostly the
# static runtime's) goes to Carvox.asi.debug beside it, which a debugger finds by the link.
find_program(CARVOX_OBJCOPY NAMES x86_64-w64-mingw32-objcopy objcopy REQUIRED)
find_program(CARVOX_STRIP NAMES x86_64-w64-mingw32-strip strip REQUIRED)
set_target_properties(Carvox PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_custom_command(TARGET Carvox POST_BUILD
  COMMAND ${CARVOX_OBJCOPY} --only-keep-debug Carvox.asi Carvox.asi.debug
  COMMAND ${CARVOX_STRIP} --strip-all Carvox.asi
  COMMAND ${CARVOX_OBJCOPY} --add-gnu-debuglink=Carvox.asi.debug Carvox.asi
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  BYPRODUCTS ${CMAKE_BINARY_DIR}/Carvox.asi.debug
  COMMENT "Carvox.asi stripped, its debug data in Carvox.asi.debug")

# The stand-in hook for Wine runs: the real names, getPadState included, plus its control API.
file(GLOB CARVOX_HOOK_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/hook/*.cpp)
add_library(vicehook SHARED ${CARVOX_HOOK_SOURCES})
target_include_directories(vicehook PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/sim)
target_compile_definitions(vicehook PRIVATE VICEHOOK_BUILDING=1)
target_link_libraries(vicehook PRIVATE carvox_warnings)
set_target_properties(vicehook PROPERTIES PREFIX "" OUTPUT_NAME ViceHook)

include(${PROJECT_SOURCE_DIR}/src/platform/sim/windows/simdesktop.cmake)

# kerosene-sim.exe with a real game window and the simulated desktop's control API (the module
# reaches that desktop through the system's own calls in a prefix that registers it).
file(GLOB CARVOX_KEROSENE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/kerosene/*.cpp)
# Outside "all", so that a break in it never holds up the module; its screenshots go through
# GDI (text) and WIC (PNG). The check script builds it on its own and runs it.
add_executable(kerosene-sim EXCLUDE_FROM_ALL ${CARVOX_KEROSENE_SOURCES})
target_include_directories(kerosene-sim PRIVATE ${PROJECT_SOURCE_DIR}/sim ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(kerosene-sim PRIVATE UNICODE _UNICODE CARVOX_SIM_DESKTOP=1)
# mingw-w64's GCC 12 at -O3 reports std::string concatenations as overlapping copies
# (a known false positive of that compiler, which the Linux build does not meet).
target_compile_options(kerosene-sim PRIVATE -Wno-restrict)
target_link_libraries(kerosene-sim PRIVATE vicehook simdesktop carvox_platform windowscodecs ole32
  uuid gdi32 carvox_warnings)
add_dependencies(kerosene-sim Carvox)
# The program copied to a scenario's image paths for "process add".
add_executable(kerosene-idle EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/sim/idle/idle.cpp)
target_link_options(kerosene-idle PRIVATE -municode)
target_link_libraries(kerosene-idle PRIVATE carvox_warnings)
add_dependencies(kerosene-sim kerosene-idle)

if(CARVOX_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
  include(${PROJECT_SOURCE_DIR}/bench/windows_benchmarks.cmake)
endif()
