# The simulated desktop as a Windows DLL, for Wine test prefixes only (it never ships): the
# model, the fault table, the media sessions and the mixer built from the same sources as
# libsimdesktop.so, behind real Windows Runtime and COM objects. scripts/wine-prefix
# registers it where the system looks for those classes.
set(CARVOX_SIM_DIR ${PROJECT_SOURCE_DIR}/src/platform/sim)
add_library(simdesktop SHARED
  ${CARVOX_SIM_DIR}/desktop_sim.cpp
  ${CARVOX_SIM_DIR}/media_async_sim.cpp
  ${CARVOX_SIM_DIR}/media_model_sim.cpp
  ${CARVOX_SIM_DIR}/media_sessions_sim.cpp
  ${CARVOX_SIM_DIR}/media_control_sim.cpp
  ${CARVOX_SIM_DIR}/audio_mixer_sim.cpp
  ${CARVOX_SIM_DIR}/real_desktop_sim.cpp
  ${CARVOX_SIM_DIR}/windows/desktop_win.cpp
  ${CARVOX_SIM_DIR}/windows/winrt_face.cpp
  ${CARVOX_SIM_DIR}/windows/winrt_streams_face.cpp
  ${CARVOX_SIM_DIR}/windows/core_audio_face.cpp)
target_include_directories(simdesktop PUBLIC ${PROJECT_SOURCE_DIR}/src)
# Only the control API (marked CARVOX_SIM_API) and the Dll entry points are exported, so a
# program that links the real adapters and this DLL's control API never meets two definitions
# of one platform function. The window part of the control API is left out: real windows
# serve on Windows.
target_compile_definitions(simdesktop PRIVATE CARVOX_SIM_DESKTOP_BUILDING=1)
target_compile_definitions(simdesktop PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
  _WIN32_WINNT=0x0A00)
# Exports the control API (sim_desktop.h, sim_media.h, sim_windows_face.h) and the Dll entry
# points, which the .def names; nothing of the static runtime.
set(CARVOX_SIM_DESKTOP_DEF ${CMAKE_BINARY_DIR}/simdesktop.def)
file(WRITE ${CARVOX_SIM_DESKTOP_DEF} "EXPORTS\n  DllGetActivationFactory\n  DllGetClassObject\n"
  "  DllCanUnloadNow\n")
target_sources(simdesktop PRIVATE ${CARVOX_SIM_DESKTOP_DEF})
target_link_options(simdesktop PRIVATE -Wl,--exclude-libs,ALL)
target_link_libraries(simdesktop PRIVATE runtimeobject ole32 uuid carvox_warnings)
set_target_properties(simdesktop PROPERTIES PREFIX "" OUTPUT_NAME simdesktop)
