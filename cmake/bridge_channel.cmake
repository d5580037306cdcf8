# The channel between the module and carvox-bridge: messages and their codec, plain C++ that
# the module's bridge client (both builds) and the bridge itself link.
file(GLOB CARVOX_BRIDGE_CHANNEL_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/bridge_channel/*.cpp)
add_library(carvox_bridge_channel STATIC ${CARVOX_BRIDGE_CHANNEL_SOURCES})
target_include_directories(carvox_bridge_channel PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(carvox_bridge_channel PRIVATE carvox_warnings)
