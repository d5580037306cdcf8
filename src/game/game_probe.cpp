// The game probe: the player, the two gates, the vehicle and the radio, through natives.
// Game thread, at each refresh.
#include "game/game_probe.h"

#include <cstdio>
#include <cstring>

#include "game/controller_state.h"
#include "game/settings.h"
#include "platform/game_hook.h"
#include "platform/game_natives.h"
#include "shared/text.h"

namespace carvox {
namespace {

using platform::kNativeBusyGate;
using platform::kNativeInVehicle;
using platform::kNativePlayerCharacter;
using platform::kNativeRadio;
using platform::kNativeReadyGate;

constexpr char kOnFootText[] = "On foot";

struct Character {
  uint64_t low = 0;
  uint64_t high = 0;
};

// The result is read at once: the next native overwrites it. A hook that hands back no
// result reads as zero, which every caller takes as "no" or "stop".
void ReadResult(void* result, void* out, size_t size) {
  if (result == nullptr) {
    std::memset(out, 0, size);
  } else {
    std::memcpy(out, result, size);
  }
}

Character PlayerCharacter() {
  nativeInit(kNativePlayerCharacter);
  uint64_t words[2];
  ReadResult(nativeCall(), words, sizeof words);
  return {words[0], words[1]};
}

int32_t CallInt32(uint64_t hash) {
  nativeInit(hash);
  int32_t value;
  ReadResult(nativeCall(), &value, sizeof value);
  return value;
}

bool InVehicle(const Character& character) {
  nativeInit(kNativeInVehicle);
  const uint64_t args[] = {character.low, character.high, 0, 0, 0};
  for (uint64_t arg : args) nativePush64(arg);
  int32_t value;
  ReadResult(nativeCall(), &value, sizeof value);
  return value != 0;
}

uint32_t RadioValue() {
  nativeInit(kNativeRadio);
  uint32_t value;
  ReadResult(nativeCall(), &value, sizeof value);
  return value;
}

void FormatRadioText(uint32_t radio, const CarState& car) {
  const char* format = car.on_demand   ? "ON DEMAND (station %d)"
                       : car.radio_off ? "Radio off (station %d)"
                                       : "Station %d";
  std::snprintf(controller.radio_text, sizeof controller.radio_text, format,
                static_cast<int>(static_cast<int32_t>(radio)));
}

void StepOnFoot(CarState& car) {
  // Outside an episode (Button Only, or play pressed by hand) nothing else pauses media that
  // the addon tied to this car; inside one, PlayRules does it as the rule fails.
  if (controller.in_vehicle && controller.in_charge && !controller.rules_met) {
    if (settings.enabled && settings.pause_on_exit &&
        controller.game_snapshot.status == SnapshotStatus::kPlaying)
      SendOwnPause();
    controller.in_charge = false;
  }
  controller.in_vehicle = false;
  car = CarState{};
  CopyText(controller.radio_text, kOnFootText);
}

}  // namespace

bool ProbeGame(CarState& car) {
  Character player = PlayerCharacter();
  if (player.low == 0 && player.high == 0) return false;
  if (CallInt32(kNativeBusyGate) != 0) return false;
  if (CallInt32(kNativeReadyGate) == 0) return false;

  player = PlayerCharacter();
  if (!InVehicle(player)) {
    StepOnFoot(car);
    return true;
  }
  uint32_t radio = RadioValue();
  controller.in_vehicle = true;
  car.in_vehicle = true;
  car.on_demand = radio == platform::kRadioOnDemand;
  car.radio_off = platform::RadioIsOff(radio);
  FormatRadioText(radio, car);
  return true;
}

}  // namespace carvox
