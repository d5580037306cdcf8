// What the game and its hook agree on, written once for the module, the hook stand-in,
// kerosene-sim and the tests: the hashes of the natives the module calls, how the radio native
// encodes the station, and the gamepad record's button bits.
#pragma once

#include <cstdint>

namespace carvox::platform {

// --- Natives, in the order a probe calls them ----------------------------------------------
inline constexpr uint64_t kNativePlayerCharacter = 0x6471f11ff69d8a77;  // two words; 0 0: none
inline constexpr uint64_t kNativeBusyGate = 0x6f9a64f38e2b40a7;         // non-zero: not now
inline constexpr uint64_t kNativeReadyGate = 0x0430b50dc8065bd9;        // zero: not now
inline constexpr uint64_t kNativeInVehicle = 0xe2da35f466854298;        // the character, 0, 0, 0
inline constexpr uint64_t kNativeRadio = 0x3f95236c1750883b;

// --- The radio native's value ----------------------------------------------------------------
// A station up to kRadioHighestStation, the ON DEMAND tab at kRadioOnDemand, anything above
// kRadioHighestStation the radio switched off (the game reports kRadioOff).
inline constexpr uint32_t kRadioOnDemand = 140;
inline constexpr uint32_t kRadioHighestStation = 254;
inline constexpr uint32_t kRadioOff = 255;

constexpr bool RadioIsOff(uint32_t radio) {
  return radio > kRadioHighestStation;
}

// --- Gamepad buttons (XInput's bits) -----------------------------------------------------------
inline constexpr uint16_t kPadUp = 0x0001;
inline constexpr uint16_t kPadDown = 0x0002;
inline constexpr uint16_t kPadLeft = 0x0004;
inline constexpr uint16_t kPadRight = 0x0008;
inline constexpr uint16_t kPadStart = 0x0010;
inline constexpr uint16_t kPadBack = 0x0020;
inline constexpr uint16_t kPadLeftStick = 0x0040;
inline constexpr uint16_t kPadRightStick = 0x0080;
inline constexpr uint16_t kPadLeftShoulder = 0x0100;
inline constexpr uint16_t kPadRightShoulder = 0x0200;
inline constexpr uint16_t kPadA = 0x1000;
inline constexpr uint16_t kPadB = 0x2000;
inline constexpr uint16_t kPadX = 0x4000;
inline constexpr uint16_t kPadY = 0x8000;

}  // namespace carvox::platform
