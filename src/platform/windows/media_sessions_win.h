// What the media-session adapter offers beyond media_sessions.h: a way for tests to put a
// service of their own in place of the system's activation factories. Worker thread.
#pragma once

#include <windows.h>
#include <winstring.h>

namespace carvox::platform::win {

// RoGetActivationFactory's shape.
using ActivationFactorySource = HRESULT(WINAPI*)(HSTRING class_id, REFIID iid, void** factory);

// Test-only; null puts the system's RoGetActivationFactory back. Not for use while a worker runs.
void SetActivationFactorySource(ActivationFactorySource source);

}  // namespace carvox::platform::win
