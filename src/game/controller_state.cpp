// The game side's module state and its host calls. Game thread.
#include "game/controller_state.h"

namespace carvox {

ControllerState controller;

void HostLog(const char* text) {
  platform::HostApi* host = controller.host;
  if (host != nullptr && host->log != nullptr) host->log(host->user_data, 0, text);
}

void HostNotice(const char* text) {
  platform::HostApi* host = controller.host;
  if (host != nullptr && host->show_notice != nullptr) host->show_notice(host->user_data, text);
}

void HostSetSlider(uint32_t item, int value) {
  platform::HostApi* host = controller.host;
  if (host != nullptr && host->set_slider != nullptr)
    host->set_slider(host->user_data, item, value);
}

}  // namespace carvox
