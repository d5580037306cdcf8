// The short name of the app behind a media session, shown in the status line and on the card.
// Any thread; no state.
#pragma once

#include <string>
#include <string_view>

namespace carvox {

// UTF-8 display name for the app id as Windows reports it: a known app's usual name, else a
// name of at most 40 bytes cut from the name the app gives itself where the desktop carries
// one (an MPRIS player's Identity; Windows gives none), else one cut from the id, else
// "media app".
std::string AppDisplayName(std::u16string_view app_id, std::u16string_view given_name = {});

}  // namespace carvox
