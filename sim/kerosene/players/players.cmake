# kerosene-players: the native helper through which kerosene-sim acts on real players (both
# builds: kerosene-sim.exe under Wine starts it as a Linux program). libdbus-1 and libpulse only,
# as carvox-bridge, so it runs wherever the bridge does.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KEROSENE_PLAYERS_DBUS REQUIRED IMPORTED_TARGET dbus-1)
pkg_check_modules(KEROSENE_PLAYERS_PULSE REQUIRED IMPORTED_TARGET libpulse)
add_executable(kerosene-players ${CMAKE_CURRENT_LIST_DIR}/kerosene_players.cpp)
target_link_libraries(kerosene-players PRIVATE PkgConfig::KEROSENE_PLAYERS_DBUS
  PkgConfig::KEROSENE_PLAYERS_PULSE carvox_warnings)
target_link_options(kerosene-players PRIVATE -static-libstdc++ -static-libgcc)
add_dependencies(kerosene-sim kerosene-players)
