// See windows.h beside this file. The token is one INT64, passed by value to remove_.
#pragma once
#include <windows.h>

struct EventRegistrationToken {
  INT64 value;
};
