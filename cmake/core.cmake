# The core: the module's own logic, identical on both systems.
file(GLOB CARVOX_CORE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/shared/*.cpp
  ${PROJECT_SOURCE_DIR}/src/addon/*.cpp
  ${PROJECT_SOURCE_DIR}/src/game/*.cpp
  ${PROJECT_SOURCE_DIR}/src/card/*.cpp
  ${PROJECT_SOURCE_DIR}/src/media/*.cpp
  ${PROJECT_SOURCE_DIR}/src/art/*.cpp)
# The exports live in the module itself, not in the core library.
list(FILTER CARVOX_CORE_SOURCES EXCLUDE REGEX "/src/addon/exports\\.cpp$")

# The module's side of the channel to carvox-bridge: the seam served by the bridge. Its OS
# pieces are Linux's own here; on Windows they sit in the platform library.
file(GLOB CARVOX_BRIDGE_CLIENT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/bridge/*.cpp)
if(NOT WIN32)
  file(GLOB CARVOX_BRIDGE_OS_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/linux/*.cpp)
  list(APPEND CARVOX_BRIDGE_CLIENT_SOURCES ${CARVOX_BRIDGE_OS_SOURCES})
endif()
add_library(carvox_bridge_client STATIC ${CARVOX_BRIDGE_CLIENT_SOURCES})
target_include_directories(carvox_bridge_client PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(carvox_bridge_client PUBLIC carvox_platform carvox_bridge_channel
  PRIVATE ${CMAKE_DL_LIBS} carvox_warnings)
set_target_properties(carvox_bridge_client PROPERTIES CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

add_library(carvox_core STATIC ${CARVOX_CORE_SOURCES})
target_include_directories(carvox_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(carvox_core PUBLIC carvox_platform carvox_bridge_client carvox_hook
  PRIVATE carvox_warnings)
set_target_properties(carvox_core PROPERTIES CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
