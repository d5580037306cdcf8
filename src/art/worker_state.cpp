// The worker thread's record (its reset is in art_cache.cpp, beside the art cache it frees).
#include "art/worker_state.h"

namespace carvox {

constinit WorkerThreadState worker_thread = {nullptr, 0, {{}, false}, kNoFailedDecode, {{}, 0}};

}  // namespace carvox
