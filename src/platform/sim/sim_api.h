// How the simulated desktop's control API leaves its library: exported by name from
// simdesktop.dll, whose build defines CARVOX_SIM_DESKTOP_BUILDING (nothing else of the DLL is
// exported, so a program that also links the real adapters meets one definition of each
// platform function); by default visibility from libsimdesktop.so.
#pragma once

#if defined(_WIN32) && defined(CARVOX_SIM_DESKTOP_BUILDING)
#define CARVOX_SIM_API __declspec(dllexport)
#else
#define CARVOX_SIM_API
#endif
