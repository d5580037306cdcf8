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

add_library(carvox_core STATIC ${CARVOX_CORE_SOURCES})
target_include_directories(carvox_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(carvox_core PUBLIC carvox_platform carvox_hook PRIVATE carvox_warnings)
set_target_properties(carvox_core PROPERTIES CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
